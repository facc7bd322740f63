#pragma once
// What the memory tests share: the debug log read back (LogRecords.hpp),
// address helpers, the table walk, a small memory map, and the counter
// identity every state must keep.
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <HostArena.hpp>

#include "../../arch/amd64/BootOptions.hpp"

#include "LogRecords.hpp"

namespace MemoryTest
{
    using namespace LogRecords;

    inline uint64_t Addr(const void *Pointer) { return reinterpret_cast<uint64_t>(Pointer); }
    template <typename T = void> T *At(uint64_t Address) { return reinterpret_cast<T *>(Address); }

    // The raw entries met on the way to Address, top level first; the walk
    // stops after the first absent one.
    inline std::vector<uint64_t> TablePath(Memory::PageTable *Top, uint64_t Address)
    {
        Memory::VirtualTestAccess::Indices I = Memory::VirtualTestAccess::Split(Address);
        const uint64_t Index[4] = {I.PDP_i, I.PD_i, I.PT_i, I.P_i};
        std::vector<uint64_t> Raw;
        Memory::PageTable *Level = Top;
        for (int i = 0; i < 4; i++)
        {
            Raw.push_back(Level->Entries[Index[i]].Value.raw);
            if (!(Raw.back() & Memory::PTFlag::P))
                break;
            Level = At<Memory::PageTable>(Level->Entries[Index[i]].GetAddress() << 12);
        }
        return Raw;
    }

    // The four-entry, 65 MiB map.
    inline const std::initializer_list<HostArena::MapEntry> SmallMap = {{0, 0x80000, Usable},
                                                                        {0x80000, 0x80000, Reserved},
                                                                        {0x100000, 0x3F00000, Usable},
                                                                        {0x4000000, 0x100000, KernelAndModules}};

    // Clears MortarV1Allocator after a test. On the host the object comes
    // from the C++ runtime's heap; it is kept reachable rather than given a
    // destructor run the kernel never makes.
    inline void KeepMortarV1Allocator()
    {
        static auto *Kept = new std::vector<void *>; // never destroyed either
        if (MortarV1Allocator)
            Kept->push_back(MortarV1Allocator);
        MortarV1Allocator = nullptr;
    }

    // The image's physical base with SmallMap: its KernelAndModules entry.
    constexpr uint64_t SmallMapImageBase = 0x4000000;

    // Memory start-up from nothing, as at boot: the arena wiped, the memory
    // globals at their zero fill, and a fresh record whose image lies at
    // SmallMapImageBase. The memory map is the caller's.
    inline BootInfo *FreshStartUp()
    {
        FakeHardware::Reset();
        HostArena::Map();
        HostArena::Wipe();
        HostArena::Image = HostArena::ExampleImage;
        HostArena::ResetStacks();
        SetHeapAllocatorTypeForTesting(None);
        MortarV1Allocator = nullptr;
        KernelPageTable = nullptr;
        BootInfo *Info = &HostArena::FreshBootInfo();
        Info->Kernel.PhysicalBase = reinterpret_cast<void *>(SmallMapImageBase);
        Info->Kernel.VirtualBase = reinterpret_cast<void *>(HostArena::ExampleImage.Start);
        return Info;
    }

    inline void ExpectCountersAddUp(Memory::Physical &P)
    {
        EXPECT_EQ(P.GetFreeMemory() + P.GetReservedMemory() + P.GetUsedMemory(), P.GetTotalMemory());
    }

    constexpr uint64_t KiB = 1024;
    constexpr uint64_t MiB = 1024 * 1024;
    constexpr uint64_t GiB = 1024 * MiB;
    constexpr uint64_t Page = 4096;
}

// The kernel's command line in the record, and the options the hand-off
// reads from it, as memory start-up finds them.
inline void SetKernelCommandLine(BootInfo &Info, const char *Text)
{
    std::strncpy(Info.Kernel.CommandLine, Text, MAX_PATH_LENGTH - 1);
    Info.HandOff.Options = ReadBootOptions(Info.Kernel.CommandLine);
}

// The BIOS's own services through real-mode calls: the multiboot build
// only, as a UEFI firmware offers none of them.
#include "Hardware.hpp"
#include "Bytes.hpp"
#include "Launch.hpp"
#include "RealMode.hpp"
#include <stddef.h>

namespace
{
    // What the real-mode call loads before "int" and stores after it.
    struct RealModeRegisters
    {
        uint32_t Eax, Ebx, Ecx, Edx, Esi, Edi;
        uint16_t Ds, Es;
        uint32_t Flags;
    };
    static_assert(sizeof(RealModeRegisters) == 32 && offsetof(RealModeRegisters, Ds) == 24 &&
                  offsetof(RealModeRegisters, Flags) == 28);
}

extern "C"
{
    extern const uint8_t loader_real_mode_start[], loader_real_mode_end[];
    void loader_real_mode_call(uint32_t Vector, RealModeRegisters *Registers);
}

namespace Loader::Hardware
{
    void InstallRealMode()
    {
        CopyBytes(At<void>(LOADER_REAL_MODE_BASE), loader_real_mode_start, uint64_t(loader_real_mode_end - loader_real_mode_start));
    }

    int ListVbeModes(VideoMode *Out, int Room)
    {
        constexpr uint32_t VIDEO = 0x10;
        constexpr uint64_t INFO = LOADER_REAL_MODE_BUFFER, MODE_INFO = INFO + VBE_INFO_SIZE;
        constexpr int MAX_NUMBERS = 256;
        static_assert(MODE_INFO + VBE_MODE_INFO_SIZE <= LOADER_REAL_MODE_BUFFER_END);
        auto *Info = At<uint8_t>(INFO);
        auto *ModeInfo = At<uint8_t>(MODE_INFO);

        // "VBE2" asks for the version 2.0 block, with the mode list inside.
        FillBytes(Info, 0, VBE_INFO_SIZE);
        CopyBytes(Info, "VBE2", 4);
        RealModeRegisters R{};
        R.Eax = 0x4F00;
        R.Es = uint16_t(INFO >> 4);
        R.Edi = INFO & 0xF;
        loader_real_mode_call(VIDEO, &R);
        uint16_t Version;
        uint32_t ListPointer;
        if ((R.Eax & 0xFFFF) != VBE_SUCCESS || !ReadVbeInfo(Info, Version, ListPointer))
            return 0;
        // Copied out first: the list may lie in a buffer the next calls reuse.
        uint16_t Numbers[MAX_NUMBERS];
        int Count = 0;
        const auto *List = At<const volatile uint16_t>(RealModeAddress(ListPointer));
        while (Count < MAX_NUMBERS && List[Count] != VBE_MODE_LIST_END)
        {
            Numbers[Count] = List[Count];
            Count++;
        }

        int Stored = 0;
        for (int i = 0; i < Count && Stored < Room; i++)
        {
            FillBytes(ModeInfo, 0, VBE_MODE_INFO_SIZE);
            R = {};
            R.Eax = 0x4F01;
            R.Ecx = Numbers[i];
            R.Es = uint16_t(MODE_INFO >> 4);
            R.Edi = MODE_INFO & 0xF;
            loader_real_mode_call(VIDEO, &R);
            if ((R.Eax & 0xFFFF) == VBE_SUCCESS && ReadVbeMode(ModeInfo, Version, Out[Stored]))
                Stored++;
        }
        return Stored;
    }
}

#include "AddressSpace.hpp"
#include "QemuFirmwareMap.hpp"
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

using namespace Loader;

namespace
{
    constexpr uint64_t GiB = 1ull << 30, MiB = 1ull << 20;
    constexpr uint64_t BASE = 0xffffffff80000000;

    // Table pages from a host arena, given out at made-up physical addresses.
    struct ArenaPages
    {
        static constexpr uint64_t PHYSICAL = 0x7000000;
        std::vector<uint8_t> Memory;
        uint64_t Used = 0;

        explicit ArenaPages(uint64_t Pages) : Memory(Pages * 4096 + 4096)
        {
        }
        uint8_t *Base() { return Memory.data() + (4096 - reinterpret_cast<uintptr_t>(Memory.data()) % 4096); }

        static uint64_t Allocate(void *Context)
        {
            auto *Self = static_cast<ArenaPages *>(Context);
            if ((Self->Used + 1) * 4096 > Self->Memory.size() - 4096)
                return 0;
            std::memset(Self->Base() + Self->Used * 4096, 0, 4096);
            return PHYSICAL + 4096 * Self->Used++;
        }
        static void *Access(void *Context, uint64_t Physical)
        {
            auto *Self = static_cast<ArenaPages *>(Context);
            EXPECT_GE(Physical, PHYSICAL);
            EXPECT_LT(Physical, PHYSICAL + Self->Used * 4096);
            return Self->Base() + (Physical - PHYSICAL);
        }
        PageSource Source() { return {&Allocate, &Access, this}; }
    };

    struct Seen
    {
        bool Mapped;
        uint64_t Physical = 0, Flags = 0;
    };

    Seen Look(PageTableBuilder &T, uint64_t Virtual)
    {
        Seen S{};
        S.Mapped = T.Translate(Virtual, S.Physical, S.Flags);
        return S;
    }

    TEST(PageTables, UsesLargePagesOnlyWhereAlignmentAllows)
    {
        ArenaPages Pages(64);
        PageTableBuilder T(Pages.Source());
        ASSERT_TRUE(T.Map(0x200000, 0x200000, 4 * MiB, PTE_WRITABLE, true));
        ASSERT_TRUE(T.Map(0x1000, 0x1000, 0x1ff000, PTE_WRITABLE, true)); // below 2 MiB: small pages
        ASSERT_TRUE(T.Map(0x10000000, 0x20001000, 2 * MiB, 0, true));    // physical misaligned: small pages
        Seen A = Look(T, 0x3fffff);
        EXPECT_TRUE(A.Mapped);
        EXPECT_EQ(A.Physical, 0x3fffffu);
        EXPECT_TRUE(A.Flags & PTE_LARGE);
        EXPECT_TRUE(A.Flags & PTE_WRITABLE);
        Seen B = Look(T, 0x1234);
        EXPECT_EQ(B.Physical, 0x1234u);
        EXPECT_FALSE(B.Flags & PTE_LARGE);
        EXPECT_FALSE(Look(T, 0x0).Mapped);
        EXPECT_FALSE(Look(T, 0x600000).Mapped);
        Seen C = Look(T, 0x10000010);
        EXPECT_EQ(C.Physical, 0x20001010u);
        EXPECT_FALSE(C.Flags & PTE_LARGE);
        EXPECT_FALSE(C.Flags & PTE_WRITABLE);
    }

    TEST(PageTables, RefusesToRemapAPageElsewhere)
    {
        ArenaPages Pages(16);
        PageTableBuilder T(Pages.Source());
        ASSERT_TRUE(T.Map(BASE, 0x100000, 0x1000, 0, false));
        EXPECT_TRUE(T.Map(BASE, 0x100000, 0x1000, 0, false)); // the same again is harmless
        EXPECT_FALSE(T.Map(BASE, 0x200000, 0x1000, 0, false));
        EXPECT_EQ(Look(T, BASE).Physical, 0x100000u);
    }

    TEST(PageTables, ReportsRunningOutOfTablePages)
    {
        ArenaPages Pages(3); // root, PDPT, PD: no room for a page table
        PageTableBuilder T(Pages.Source());
        EXPECT_FALSE(T.Map(0x1000, 0x1000, 0x1000, 0, true));
        EXPECT_TRUE(T.Failed());
        EXPECT_FALSE(T.Map(0x200000, 0x200000, 2 * MiB, 0, true)); // stays failed
    }

    // QEMU's map at -m 256M on the default CPU, as the loader hands it over.
    MemoryMapBuilder QemuMap()
    {
        MemoryMapBuilder Map = QemuFirmwareMap();
        Map.AddFirmware(0x180000000, 0x12345, 3); // above 4 GiB, odd size
        Map.Normalize();
        return Map;
    }

    KernelLayout Kernel()
    {
        KernelLayout K{};
        K.Segments[0] = {BASE, 0x2800, 0x1000, 0x2800, ELF_SEGMENT_EXECUTE | 4, 0};    // text, 3 pages
        K.Segments[1] = {BASE + 0x2800, 0x1000, 0x3800, 0x10, ELF_SEGMENT_WRITE | 4, 1}; // data, shares a page with text
        K.Segments[2] = {BASE + 0x5000, 0x1000, 0x5000, 0x1000, 4, 2};                  // rodata, after a hole
        K.SegmentCount = 3;
        K.VirtualBase = BASE;
        K.VirtualEnd = BASE + 0x6000;
        return K;
    }

    TEST(KernelAddressSpace, MapsLowMemoryEveryRegionAndTheKernel)
    {
        ArenaPages Pages(1024);
        PageTableBuilder T(Pages.Source());
        MemoryMapBuilder Map = QemuMap();
        KernelLayout K = Kernel();
        constexpr uint64_t KERNEL_PHYSICAL = 0x3000000;
        ASSERT_TRUE(BuildAddressSpace(T, Map, K, KERNEL_PHYSICAL, true));

        struct Case
        {
            uint64_t Virtual;
            bool Mapped;
            uint64_t Physical;
        };
        const Case Cases[] = {
            {0x0, false, 0},                                    // no identity page 0
            {0xfff, false, 0},
            {0x1000, true, 0x1000},
            {0x9fc00, true, 0x9fc00},
            {0xfffff000, true, 0xfffff000},
            {4 * GiB, false, 0},                                // nothing there
            {0x180000000, true, 0x180000000},                   // a region above 4 GiB
            {0x180012344, true, 0x180012344},                   // its last byte's page
            {0x180013000, false, 0},
            {0xfd00000000, true, 0xfd00000000},                 // the 12 GiB hole
            {0xffffffffff, true, 0xffffffffff},
            {0x10000000000, false, 0},
            {DIRECT_MAP_OFFSET, true, 0},                       // the direct map starts at 0
            {DIRECT_MAP_OFFSET + 0xfffff000, true, 0xfffff000},
            {DIRECT_MAP_OFFSET + 4 * GiB, false, 0},
            {DIRECT_MAP_OFFSET + 0x180000000, true, 0x180000000},
            {DIRECT_MAP_OFFSET + 0xfd00000000, true, 0xfd00000000},
            {DIRECT_MAP_OFFSET + 0xffffffffff, true, 0xffffffffff},
            {BASE, true, KERNEL_PHYSICAL},
            {BASE + 0x2fff, true, KERNEL_PHYSICAL + 0x2fff},
            {BASE + 0x4000, false, 0},                          // the hole between segments
            {BASE + 0x5000, true, KERNEL_PHYSICAL + 0x5000},    // contiguous with the rest
            {BASE + 0x6000, false, 0},
        };
        for (const Case &C : Cases)
        {
            Seen S = Look(T, C.Virtual);
            EXPECT_EQ(S.Mapped, C.Mapped) << std::hex << C.Virtual;
            if (C.Mapped && S.Mapped)
            {
                EXPECT_EQ(S.Physical, C.Physical) << std::hex << C.Virtual;
            }
            if (C.Mapped && C.Virtual < BASE)
            {
                EXPECT_TRUE(S.Flags & PTE_WRITABLE) << std::hex << C.Virtual;
                EXPECT_FALSE(S.Flags & PTE_NO_EXECUTE) << std::hex << C.Virtual;
            }
        }
        // RAM in 4 KiB pages (256 MiB: 128 last-level tables a map), the rest
        // large (12 GiB: 12 directories a map): about 300 tables, not thousands.
        EXPECT_LT(Pages.Used, 320u);
    }

    // The kernel edits page tables in RAM and invalidates page by page; an
    // emulated TLB that has seen a large page there flushes itself whole on
    // every INVLPG. So RAM is mapped with small pages, the rest with large.
    TEST(KernelAddressSpace, RamGetsSmallPagesTheRestLargeOnes)
    {
        ArenaPages Pages(1024);
        PageTableBuilder T(Pages.Source());
        MemoryMapBuilder Map = QemuMap();
        ASSERT_TRUE(BuildAddressSpace(T, Map, Kernel(), 0x3000000, true));
        struct Case
        {
            uint64_t Virtual;
            bool Large;
        };
        const Case Cases[] = {
            {0x1000, false},                           // usable low memory
            {0x200000, false},                         // usable, 2 MiB aligned
            {0xfedf000, false},                        // near the top of RAM
            {DIRECT_MAP_OFFSET + 0x5000000, false},    // RAM again, in the direct map
            {0xc0000000, true},                        // the hole below 4 GiB
            {0xfd00000000, true},                      // the reserved 12 GiB entry
            {DIRECT_MAP_OFFSET + 0xfd00000000, true},
        };
        for (const Case &C : Cases)
        {
            Seen S = Look(T, C.Virtual);
            ASSERT_TRUE(S.Mapped) << std::hex << C.Virtual;
            EXPECT_EQ(bool(S.Flags & PTE_LARGE), C.Large) << std::hex << C.Virtual;
        }
    }

    TEST(KernelAddressSpace, KernelPagesHaveTheirSegmentsPermissions)
    {
        struct Case
        {
            uint64_t Offset;
            bool Writable, Executable;
        };
        const Case Cases[] = {
            {0x0000, false, true},  // text
            {0x1000, false, true},
            {0x2000, true, true},   // text and data share it: both
            {0x3000, true, false},  // data
            {0x5000, false, false}, // rodata
        };
        for (bool NoExecute : {true, false})
        {
            ArenaPages Pages(1024);
            PageTableBuilder T(Pages.Source());
            MemoryMapBuilder Map = QemuMap();
            ASSERT_TRUE(BuildAddressSpace(T, Map, Kernel(), 0x3000000, NoExecute));
            for (const Case &C : Cases)
            {
                Seen S = Look(T, BASE + C.Offset);
                ASSERT_TRUE(S.Mapped) << C.Offset;
                EXPECT_EQ(bool(S.Flags & PTE_WRITABLE), C.Writable) << std::hex << C.Offset;
                // Without the CPU's no-execute bit, nothing may carry it.
                EXPECT_EQ(bool(S.Flags & PTE_NO_EXECUTE), NoExecute && !C.Executable) << std::hex << C.Offset;
                EXPECT_FALSE(S.Flags & PTE_LARGE);
            }
        }
    }

    TEST(KernelAddressSpace, FailsCleanlyWhenTablePagesRunOut)
    {
        ArenaPages Pages(8);
        PageTableBuilder T(Pages.Source());
        MemoryMapBuilder Map = QemuMap();
        EXPECT_FALSE(BuildAddressSpace(T, Map, Kernel(), 0x3000000, true));
        EXPECT_TRUE(T.Failed());
    }
}

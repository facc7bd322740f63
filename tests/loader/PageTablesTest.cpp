#include "AddressSpace.hpp"
#include "QemuFirmwareMap.hpp"
#include <boot/protocols/limine.hpp>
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
        uint64_t Physical = 0, Flags = 0, PageSize = 0;
    };

    Seen Look(PageTableBuilder &T, uint64_t Virtual)
    {
        Seen S{};
        S.Mapped = T.Translate(Virtual, S.Physical, S.Flags, S.PageSize);
        return S;
    }

    TEST(PageTables, MapsWithExactlyTheLeafSizeAsked)
    {
        ArenaPages Pages(64);
        PageTableBuilder T(Pages.Source());
        ASSERT_TRUE(T.Map(0x1000, 0x1000, 0x1ff000, PTE_WRITABLE, SMALL_PAGE));
        ASSERT_TRUE(T.Map(0x200000, 0x200000, 4 * MiB, PTE_WRITABLE, LARGE_PAGE));
        ASSERT_TRUE(T.Map(GiB, GiB, 2 * GiB, 0, HUGE_PAGE));
        ASSERT_TRUE(T.Map(0x10000000, 0x20001000, 2 * MiB, 0, SMALL_PAGE)); // 2 MiB of 4 KiB pages
        const struct
        {
            uint64_t Virtual, Physical, PageSize;
            bool Writable;
        } Cases[] = {
            {0x1234, 0x1234, SMALL_PAGE, true},
            {0x3fffff, 0x3fffff, LARGE_PAGE, true},
            {GiB + 0x123456, GiB + 0x123456, HUGE_PAGE, false},
            {3 * GiB - 1, 3 * GiB - 1, HUGE_PAGE, false},
            {0x10000010, 0x20001010, SMALL_PAGE, false},
            {0x101ff000, 0x20200000, SMALL_PAGE, false},
        };
        for (const auto &C : Cases)
        {
            Seen S = Look(T, C.Virtual);
            ASSERT_TRUE(S.Mapped) << std::hex << C.Virtual;
            EXPECT_EQ(S.Physical, C.Physical) << std::hex << C.Virtual;
            EXPECT_EQ(S.PageSize, C.PageSize) << std::hex << C.Virtual;
            EXPECT_EQ(bool(S.Flags & PTE_WRITABLE), C.Writable) << std::hex << C.Virtual;
        }
        EXPECT_FALSE(Look(T, 0x0).Mapped);
        EXPECT_FALSE(Look(T, 0x600000).Mapped);
        EXPECT_FALSE(Look(T, 3 * GiB).Mapped);
    }

    TEST(PageTables, RefusesMisalignedLeavesAndUnknownSizes)
    {
        ArenaPages Pages(16);
        PageTableBuilder T(Pages.Source());
        EXPECT_FALSE(T.Map(0x1000, 0x1000, LARGE_PAGE, 0, LARGE_PAGE));      // virtual
        EXPECT_FALSE(T.Map(0x200000, 0x201000, LARGE_PAGE, 0, LARGE_PAGE));  // physical
        EXPECT_FALSE(T.Map(0x200000, 0x200000, 0x1000, 0, LARGE_PAGE));      // length
        EXPECT_FALSE(T.Map(0x1000, 0x1000, 0x1000, 0, 0x2000));
        EXPECT_FALSE(Look(T, 0x200000).Mapped);
    }

    // The framebuffer is mapped again with small pages over large ones: the
    // large leaf becomes a table of smaller ones that maps the same memory.
    TEST(PageTables, SmallPagesSplitALargeLeaf)
    {
        for (uint64_t Big : {LARGE_PAGE, HUGE_PAGE})
        {
            ArenaPages Pages(16);
            PageTableBuilder T(Pages.Source());
            ASSERT_TRUE(T.Map(3 * GiB, 3 * GiB, GiB, PTE_WRITABLE, Big));
            ASSERT_TRUE(T.Map(0xfd000000, 0xfd000000, 0x3e8000, PTE_WRITABLE, SMALL_PAGE));
            struct
            {
                uint64_t Virtual, PageSize;
            } Cases[] = {
                {0xfd000000, SMALL_PAGE},
                {0xfd3e7fff, SMALL_PAGE},
                {0xfd3e8000, SMALL_PAGE}, // past the framebuffer, in the split leaf
                {0xfd3fffff, SMALL_PAGE},
                {0xfd400000, LARGE_PAGE},
                {3 * GiB, LARGE_PAGE},
                {4 * GiB - 1, LARGE_PAGE},
            };
            for (const auto &C : Cases)
            {
                Seen S = Look(T, C.Virtual);
                ASSERT_TRUE(S.Mapped) << std::hex << C.Virtual;
                EXPECT_EQ(S.Physical, C.Virtual) << std::hex << C.Virtual;
                EXPECT_EQ(S.PageSize, C.PageSize) << std::hex << C.Virtual;
                EXPECT_TRUE(S.Flags & PTE_WRITABLE) << std::hex << C.Virtual;
            }
            LeafCount N = T.Leaves(0, ~0ull);
            EXPECT_EQ(N.Small, 1024u);
            EXPECT_EQ(N.Large, 510u); // either way, 2 MiB leaves around the split ones
            EXPECT_EQ(N.Huge, 0u);
        }
    }

    TEST(PageTables, RefusesToRemapAPageElsewhere)
    {
        ArenaPages Pages(16);
        PageTableBuilder T(Pages.Source());
        ASSERT_TRUE(T.Map(BASE, 0x100000, 0x1000, 0, SMALL_PAGE));
        EXPECT_TRUE(T.Map(BASE, 0x100000, 0x1000, 0, SMALL_PAGE)); // the same again is harmless
        EXPECT_FALSE(T.Map(BASE, 0x200000, 0x1000, 0, SMALL_PAGE));
        EXPECT_EQ(Look(T, BASE).Physical, 0x100000u);
        ASSERT_TRUE(T.Map(GiB, GiB, GiB, 0, HUGE_PAGE));
        EXPECT_TRUE(T.Map(GiB, GiB, GiB, 0, HUGE_PAGE));
        EXPECT_FALSE(T.Map(GiB, 2 * GiB, GiB, 0, HUGE_PAGE));
        // Small leaves are not swallowed by a large one.
        EXPECT_FALSE(T.Map(BASE, 0, LARGE_PAGE, 0, LARGE_PAGE));
        EXPECT_EQ(Look(T, BASE).Physical, 0x100000u);
    }

    TEST(PageTables, ReportsRunningOutOfTablePages)
    {
        ArenaPages Pages(3); // root, PDPT, PD: no room for a page table
        PageTableBuilder T(Pages.Source());
        EXPECT_FALSE(T.Map(0x1000, 0x1000, 0x1000, 0, SMALL_PAGE));
        EXPECT_TRUE(T.Failed());
        EXPECT_FALSE(T.Map(0x200000, 0x200000, 2 * MiB, 0, LARGE_PAGE)); // stays failed
    }

    TEST(PageTables, CountsLeavesByTheirStartInARange)
    {
        ArenaPages Pages(16);
        PageTableBuilder T(Pages.Source());
        ASSERT_TRUE(T.Map(0x1000, 0x1000, 0x3000, 0, SMALL_PAGE));
        ASSERT_TRUE(T.Map(0x200000, 0x200000, 3 * LARGE_PAGE, 0, LARGE_PAGE));
        ASSERT_TRUE(T.Map(DIRECT_MAP_OFFSET + GiB, GiB, GiB, 0, HUGE_PAGE));
        LeafCount Low = T.Leaves(0, (1ull << 47) - 1);
        EXPECT_EQ(Low.Small, 3u);
        EXPECT_EQ(Low.Large, 3u);
        EXPECT_EQ(Low.Huge, 0u);
        LeafCount High = T.Leaves(DIRECT_MAP_OFFSET, ~0ull);
        EXPECT_EQ(High.Small + High.Large, 0u);
        EXPECT_EQ(High.Huge, 1u);
        LeafCount Part = T.Leaves(0x2000, 0x400000);
        EXPECT_EQ(Part.Small, 2u);
        EXPECT_EQ(Part.Large, 2u);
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

    constexpr uint64_t FRAMEBUFFER = 0xfd000000, FRAMEBUFFER_SIZE = 1280 * 800 * 4;

    MemoryMapBuilder QemuMapWithFramebuffer()
    {
        MemoryMapBuilder Map = QemuMap();
        Map.Claim(FRAMEBUFFER, FRAMEBUFFER_SIZE, LIMINE_MEMMAP_FRAMEBUFFER);
        return Map;
    }

    // The kernel's address space over that map, built as the loader builds it.
    struct BuiltSpace
    {
        ArenaPages Pages{2048};
        PageTableBuilder Tables{Pages.Source()};

        explicit BuiltSpace(CpuPaging Cpu, MappingRules Rules = REVISION_0_RULES)
        {
            MemoryMapBuilder Map = QemuMapWithFramebuffer();
            EXPECT_TRUE(BuildAddressSpace(Tables, Map, Kernel(), 0x3000000, Cpu, Rules));
        }
    };

    struct Where
    {
        uint64_t Virtual;
        bool Mapped;
        uint64_t Physical;
        uint64_t PageSize; // without 1 GiB pages; with them, HUGE_PAGE where it says 0
        uint64_t WithHugePages = 0; // with them, when it differs (the GiB the framebuffer splits)
    };

    // The layout of a Limine 4.x bootloader, at every kind of place.
    const Where Layout[] = {
        {0x0, false, 0, 0},                                  // no identity page 0
        {0xfff, false, 0, 0},
        {0x1000, true, 0x1000, SMALL_PAGE},
        {0x1fffff, true, 0x1fffff, SMALL_PAGE},
        {0x200000, true, 0x200000, LARGE_PAGE},
        {0x1000000, true, 0x1000000, LARGE_PAGE},
        {GiB - 1, true, GiB - 1, LARGE_PAGE},
        {GiB, true, GiB, 0},
        {0xbfffffff, true, 0xbfffffff, 0},
        {0xc0000000, true, 0xc0000000, LARGE_PAGE, SMALL_PAGE}, // the GiB the framebuffer splits, whole
        {0xfcffffff, true, 0xfcffffff, LARGE_PAGE, SMALL_PAGE},
        {FRAMEBUFFER, true, FRAMEBUFFER, SMALL_PAGE},
        {FRAMEBUFFER + FRAMEBUFFER_SIZE, true, FRAMEBUFFER + FRAMEBUFFER_SIZE, SMALL_PAGE}, // the split 2 MiB
        {0xfd400000, true, 0xfd400000, LARGE_PAGE, SMALL_PAGE},
        {0xfffff000, true, 0xfffff000, LARGE_PAGE, SMALL_PAGE},
        {4 * GiB, false, 0, 0},                              // nothing there
        {0x180000000, true, 0x180000000, 0},                 // a small region above 4 GiB: its whole GiB
        {0x1bfffffff, true, 0x1bfffffff, 0},
        {0x1c0000000, false, 0, 0},
        {0xfd00000000, true, 0xfd00000000, 0},               // the 12 GiB hole
        {0xffffffffff, true, 0xffffffffff, 0},
        {0x10000000000, false, 0, 0},
        {DIRECT_MAP_OFFSET, true, 0, SMALL_PAGE},            // the direct map starts at 0
        {DIRECT_MAP_OFFSET + 0x1ff000, true, 0x1ff000, SMALL_PAGE},
        {DIRECT_MAP_OFFSET + 0x200000, true, 0x200000, LARGE_PAGE},
        {DIRECT_MAP_OFFSET + 2 * GiB, true, 2 * GiB, 0},
        {DIRECT_MAP_OFFSET + FRAMEBUFFER, true, FRAMEBUFFER, SMALL_PAGE},
        {DIRECT_MAP_OFFSET + 0xfffff000, true, 0xfffff000, LARGE_PAGE, SMALL_PAGE},
        {DIRECT_MAP_OFFSET + 4 * GiB, false, 0, 0},
        {DIRECT_MAP_OFFSET + 0x180000000, true, 0x180000000, 0},
        {DIRECT_MAP_OFFSET + 0xfd00000000, true, 0xfd00000000, 0},
        {DIRECT_MAP_OFFSET + 0xffffffffff, true, 0xffffffffff, 0},
        {BASE, true, 0x3000000, SMALL_PAGE},
        {BASE + 0x2fff, true, 0x3002fff, SMALL_PAGE},
        {BASE + 0x4000, false, 0, 0},                        // the hole between segments
        {BASE + 0x5000, true, 0x3005000, SMALL_PAGE},        // contiguous with the rest
        {BASE + 0x6000, false, 0, 0},
    };

    TEST(KernelAddressSpace, LaidOutAsLimineDoes)
    {
        for (bool HugePages : {false, true})
        {
            BuiltSpace Space({true, HugePages});
            PageTableBuilder &T = Space.Tables;
            for (const Where &C : Layout)
            {
                Seen S = Look(T, C.Virtual);
                EXPECT_EQ(S.Mapped, C.Mapped) << std::hex << C.Virtual << " huge " << HugePages;
                if (!C.Mapped || !S.Mapped)
                    continue;
                uint64_t Size = HugePages && C.WithHugePages ? C.WithHugePages
                                : C.PageSize                   ? C.PageSize
                                : HugePages                    ? HUGE_PAGE
                                                               : LARGE_PAGE;
                EXPECT_EQ(S.Physical, C.Physical) << std::hex << C.Virtual;
                EXPECT_EQ(S.PageSize, Size) << std::hex << C.Virtual << " huge " << HugePages;
                if (C.Virtual < BASE)
                {
                    EXPECT_TRUE(S.Flags & PTE_WRITABLE) << std::hex << C.Virtual;
                    EXPECT_FALSE(S.Flags & PTE_NO_EXECUTE) << std::hex << C.Virtual;
                }
            }
        }
    }

    // What the probe counts: the leaves of each size in each map.
    TEST(KernelAddressSpace, EachMapHoldsTheLeavesLimineWouldMake)
    {
        constexpr uint64_t LOWER_HALF_END = (1ull << 47) - 1, DIRECT_MAP_END = BASE - 1;
        // 2 MiB leaves without 1 GiB pages: [2 MiB, 1 GiB), [1, 4) GiB but the
        // two the framebuffer splits, the region at 6 GiB's GiB, the 12 GiB hole.
        // With them, the framebuffer's GiB is small pages whole.
        const uint64_t Large = 511 + 3 * 512 - 2 + 512 + 12 * 512;
        const uint64_t SplitGib = 512 * 512;
        for (bool HugePages : {false, true})
        {
            BuiltSpace Space({true, HugePages});
            PageTableBuilder &T = Space.Tables;
            LeafCount Identity = T.Leaves(0, LOWER_HALF_END), Direct = T.Leaves(DIRECT_MAP_OFFSET, DIRECT_MAP_END);
            LeafCount Image = T.Leaves(BASE, ~0ull);
            EXPECT_EQ(Identity.Small, 511u + (HugePages ? SplitGib : 1024));
            EXPECT_EQ(Direct.Small, 512u + (HugePages ? SplitGib : 1024));
            EXPECT_EQ(Identity.Large, HugePages ? 511u : Large);
            EXPECT_EQ(Direct.Large, Identity.Large);
            EXPECT_EQ(Identity.Huge, HugePages ? 2u + 1 + 12 : 0u);
            EXPECT_EQ(Direct.Huge, Identity.Huge);
            EXPECT_EQ(Image.Small, 5u);
            EXPECT_EQ(Image.Large + Image.Huge, 0u);
        }
    }

    TEST(KernelAddressSpace, PagesHaveSegmentPermissions)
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
            BuiltSpace Space({NoExecute, false});
            PageTableBuilder &T = Space.Tables;
            for (const Case &C : Cases)
            {
                Seen S = Look(T, BASE + C.Offset);
                ASSERT_TRUE(S.Mapped) << C.Offset;
                EXPECT_EQ(bool(S.Flags & PTE_WRITABLE), C.Writable) << std::hex << C.Offset;
                // Without the CPU's no-execute bit, nothing may carry it.
                EXPECT_EQ(bool(S.Flags & PTE_NO_EXECUTE), NoExecute && !C.Executable) << std::hex << C.Offset;
                EXPECT_EQ(S.PageSize, SMALL_PAGE);
            }
        }
    }

    TEST(KernelAddressSpace, FailsCleanlyWhenTablePagesRunOut)
    {
        ArenaPages Pages(8);
        PageTableBuilder T(Pages.Source());
        MemoryMapBuilder Map = QemuMap();
        EXPECT_FALSE(BuildAddressSpace(T, Map, Kernel(), 0x3000000, {true, false}));
        EXPECT_TRUE(T.Failed());
    }

    // Later series map the direct map's first 2 MiB as one page; a granted
    // revision 1 or 2 takes away the identity map and the direct map's
    // cover of reserved memory above 4 GiB, nothing else.
    TEST(KernelAddressSpace, RevisionRulesTakeOnlyTheirParts)
    {
        constexpr MappingRules Series5Revision0 = {true, true, true}, Revision2 = {false, false, true};
        struct Case
        {
            uint64_t Virtual;
            bool Mapped0, Mapped2; // under each rule set
            uint64_t PageSize;     // 0: the large leaf of the CPU
        } Cases[] = {
            {0x1000, true, false, SMALL_PAGE},
            {0x200000, true, false, LARGE_PAGE},
            {2 * GiB, true, false, 0},
            {FRAMEBUFFER, true, false, SMALL_PAGE},
            {0x180000000, true, false, 0},
            {0xfd00000000, true, false, 0},
            {DIRECT_MAP_OFFSET, true, true, LARGE_PAGE},
            {DIRECT_MAP_OFFSET + 0x1ff000, true, true, LARGE_PAGE},
            {DIRECT_MAP_OFFSET + 2 * GiB, true, true, 0},
            {DIRECT_MAP_OFFSET + FRAMEBUFFER, true, true, SMALL_PAGE},
            {DIRECT_MAP_OFFSET + 0x180000000, true, true, 0}, // ACPI memory above 4 GiB stays
            {DIRECT_MAP_OFFSET + 0xfd00000000, true, false, 0},
            {DIRECT_MAP_OFFSET + 0xffffffffff, true, false, 0},
            {BASE, true, true, SMALL_PAGE},
        };
        for (bool HugePages : {false, true})
        {
            BuiltSpace Space0({true, HugePages}, Series5Revision0), Space2({true, HugePages}, Revision2);
            for (const Case &C : Cases)
            {
                uint64_t Size = C.PageSize ? C.PageSize : HugePages ? HUGE_PAGE : LARGE_PAGE;
                Seen S0 = Look(Space0.Tables, C.Virtual), S2 = Look(Space2.Tables, C.Virtual);
                EXPECT_EQ(S0.Mapped, C.Mapped0) << std::hex << C.Virtual;
                EXPECT_EQ(S2.Mapped, C.Mapped2) << std::hex << C.Virtual;
                if (S0.Mapped)
                {
                    EXPECT_EQ(S0.PageSize, Size) << std::hex << C.Virtual;
                }
                if (S2.Mapped)
                {
                    EXPECT_EQ(S2.PageSize, Size) << std::hex << C.Virtual;
                }
            }
            // Nothing at all in the lower half: the kernel meets no identity page.
            LeafCount Lower = Space2.Tables.Leaves(0, (1ull << 47) - 1);
            EXPECT_EQ(Lower.Small + Lower.Large + Lower.Huge, 0u);
        }
    }
}

#include "Series.hpp"

namespace Loader
{
    namespace
    {
        // From the first-boot memory maps of the probe's reports (untagged
        // at 128M to 4G, tagged at 256M and 4G), both boots each:
        // - the low block ends at 0x52000, 0x50000, 0x51000;
        // - the top block and the hole below it together: the largest
        //   recorded (0x49e000 at 5.x 1G, 0xb4000 at 7.x 1G, 0xbb000 at 8.x
        //   128M to 1G); between boots it varies by up to 0x23000, and
        //   the largest gives the kernel no more than any boot did;
        // - the hole: the smallest recorded, with the module below 4 GiB
        //   and above (5.x 0x3e8000 at 4G; 7.x 0x2000, none at 4G; 8.x
        //   0x3000, 0x1000 at 4G; tagged 5.x 0x407000, 7.x 0x1f000 at 256M
        //   (4G not recorded: 0x2000 less, as untagged), 8.x 0x1a000 at 256M,
        //   0x19000 at 4G);
        // - the kernel file's block: its pages and 0x6000; the responses'
        //   block 0xd000 (module.modules), a usable gap of 0x2000, one page;
        // - below the module, 8.x untagged only: a block of 0x6000;
        // - at 4G under 7.x and 8.x the module at the top of all memory
        //   (0x13ffff000), and below the page a free run of 0x100000 (8.x
        //   untagged: the 0x6000 block at its top) and a block of 0x8000.
        constexpr BiosLayout Bios5 = {0x52000, 0x49e000, {{0x3e8000, 0x3e8000}, {0x407000, 0x407000}},
                                      0x6000, 0xd000, 0x2000, 0x1000, {0, 0}, false, 0, 0};
        constexpr BiosLayout Bios7 = {0x50000, 0xb4000, {{0x2000, 0}, {0x1f000, 0x1d000}},
                                      0x6000, 0xd000, 0x2000, 0x1000, {0, 0}, true, 0x100000, 0x8000};
        constexpr BiosLayout Bios8 = {0x51000, 0xbb000, {{0x3000, 0x1000}, {0x1a000, 0x19000}},
                                      0x6000, 0xd000, 0x2000, 0x1000, {0x6000, 0}, true, 0x100000, 0x8000};

        // From the probe's reports under 4.20231024, 5.20231207.1, 7.13.3
        // and 8.2.0 (BIOS and UEFI, 128M to 4G, untagged and tagged):
        // - response.terminal: present under 4 only;
        // - response.module.revision: 1 under 4 and 5, 2 under 7 and 8;
        // - base_revision.third_word: 2 under 4 (which hands over what it
        //   hands an untagged kernel) and 5 (which yet maps as revision 1:
        //   no identity map, no direct-map cover of the reserved entry
        //   above 4 GiB), 0 under 7 and 8;
        // - map.0xffff800000000000 page=2M from 5 on (4K under 4);
        // - under OVMF, bootloader-reclaimable memory in all: 0x5ae000 to
        //   0x5b0000 under 4, at most 0x169000, 0x180000, 0x1a4000 under 5,
        //   7, 8: the largest of each less the smallest of 4; tagged, 0x2000
        //   less than untagged, where our tables without the identity map
        //   take 0x5000 to 0x6000 less: 0x4000 kept all the same;
        // - under OVMF the kernel file's block (kernel_file.address) ends
        //   0x63ab000 (5) or 0x5fc3000 (7, 8) below the top of memory under
        //   4 GiB at every size, and holds the file's pages and nothing
        //   (5, 7) or 0x2000 (8) more.
        constexpr SeriesFacts Table[] = {
            {4, true, 1, false, 0, 0, false, nullptr, 0, 0, 0, 0},
            {5, false, 1, true, 1, 1, true, &Bios5, 0x445000, 0x4000, 0x63ab000, 0},
            {7, false, 2, true, 2, 2, true, &Bios7, 0x42e000, 0x4000, 0x5fc3000, 0},
            {8, false, 2, true, 2, 2, true, &Bios8, 0x40a000, 0x4000, 0x5fc3000, 0x2000},
        };
    }

    const SeriesFacts *FindSeries(uint64_t Number)
    {
        for (const SeriesFacts &Facts : Table)
            if (Facts.Number == Number)
                return &Facts;
        return nullptr;
    }

    const SeriesFacts &SeriesOf(uint64_t Number)
    {
        const SeriesFacts *Facts = FindSeries(Number ? Number : DEFAULT_SERIES);
        return Facts ? *Facts : Table[0];
    }
}

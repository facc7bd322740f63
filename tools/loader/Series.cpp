#include "Series.hpp"

namespace Loader
{
    namespace
    {
        // From the probe's reports under 4.20231024, 5.20231207.1, 7.13.3
        // and 8.2.0 (BIOS and UEFI, 128M to 4G, untagged and tagged):
        // - response.terminal: present under 4 only;
        // - response.module.revision: 1 under 4 and 5, 2 under 7 and 8;
        // - base_revision.third_word: 2 under 4 (which hands over what it
        //   hands an untagged kernel) and 5 (which yet maps as revision 1:
        //   no identity map, no direct-map cover of the reserved entry
        //   above 4 GiB), 0 under 7 and 8;
        // - map.0xffff800000000000 page=2M from 5 on (4K under 4).
        constexpr SeriesFacts Table[] = {
            {4, true, 1, false, 0, 0, false},
            {5, false, 1, true, 1, 1, true},
            {7, false, 2, true, 2, 2, true},
            {8, false, 2, true, 2, 2, true},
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

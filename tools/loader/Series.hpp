#pragma once
// What a bootloader of each series this loader stands in for hands over,
// where it differs from series 4, in one table (Series.cpp), each number
// with the recorded reports it comes from.
#include <stdint.h>

namespace Loader
{
    struct SeriesFacts
    {
        uint64_t Number;
        // The terminal request was dropped from series 5 on.
        bool Terminal;
        uint64_t ModuleRevision;
        // Base-revision tags: whether the series reads them at all, the
        // highest revision it knows (and grants), and the one it boots a
        // kernel under that asks for a revision it does not know yet.
        bool ReadsBaseRevision;
        uint64_t HighestBaseRevision;
        uint64_t UnknownRevisionMapsAs;
        // The direct map's first 2 MiB as one 2 MiB page instead of 4 KiB ones.
        bool DirectMapLowLargePage;
    };

    constexpr uint64_t DEFAULT_SERIES = 4;

    // Null for a series this loader cannot stand in for.
    const SeriesFacts *FindSeries(uint64_t Number);
    // The facts of a series known to exist (0 means the default).
    const SeriesFacts &SeriesOf(uint64_t Number);
}

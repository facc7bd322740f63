#pragma once
// The kernel's base-revision tag: three 8-byte-aligned words in its loaded
// image, two fixed ones and the revision it asks for. A bootloader that
// grants the revision zeroes the third word.
#include "Series.hpp"

namespace Loader
{
    // The revision the hand-over follows for the first tag in Image, which
    // stays as it is.
    uint64_t BaseRevisionOf(const uint8_t *Image, uint64_t Size, const SeriesFacts &Series);

    // Answers the first tag in Image as Series does and returns the
    // revision the hand-over follows (0 without a tag, or under a series
    // that reads none).
    uint64_t AnswerBaseRevision(uint8_t *Image, uint64_t Size, const SeriesFacts &Series);
}

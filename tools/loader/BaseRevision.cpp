#include "BaseRevision.hpp"
#include "Bytes.hpp"

namespace Loader
{
    namespace
    {
        uint64_t Word(const uint8_t *At)
        {
            uint64_t Value;
            CopyBytes(&Value, At, 8);
            return Value;
        }
    }

    uint64_t AnswerBaseRevision(uint8_t *Image, uint64_t Size, const SeriesFacts &Series)
    {
        if (!Series.ReadsBaseRevision)
            return 0;
        for (uint64_t Offset = 0; Offset + 24 <= Size; Offset += 8)
        {
            uint8_t *At = Image + Offset;
            if (Word(At) != BASE_REVISION_MAGIC_0 || Word(At + 8) != BASE_REVISION_MAGIC_1)
                continue;
            uint64_t Asked = Word(At + 16);
            // A revision the series does not know yet is left as asked, and
            // the kernel is booted under one of the series' own choosing.
            if (Asked > Series.HighestBaseRevision)
                return Series.UnknownRevisionMapsAs;
            FillBytes(At + 16, 0, 8);
            return Asked;
        }
        return 0;
    }
}

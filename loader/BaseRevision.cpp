#include "BaseRevision.hpp"
#include "Bytes.hpp"
#include <boot/protocols/limine.hpp>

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

        // The offset of the first tag's third word, or Size when there is none.
        uint64_t FindTag(const uint8_t *Image, uint64_t Size)
        {
            for (uint64_t Offset = 0; Offset + 24 <= Size; Offset += 8)
                if (Word(Image + Offset) == LIMINE_BASE_REVISION_MAGIC_0 && Word(Image + Offset + 8) == LIMINE_BASE_REVISION_MAGIC_1)
                    return Offset + 16;
            return Size;
        }
    }

    uint64_t BaseRevisionOf(const uint8_t *Image, uint64_t Size, const SeriesFacts &Series)
    {
        uint64_t At = Series.ReadsBaseRevision ? FindTag(Image, Size) : Size;
        if (At == Size)
            return 0;
        uint64_t Asked = Word(Image + At);
        // A revision the series does not know yet is left as asked, and the
        // kernel is booted under one of the series' own choosing.
        return Asked > Series.HighestBaseRevision ? Series.UnknownRevisionMapsAs : Asked;
    }

    uint64_t AnswerBaseRevision(uint8_t *Image, uint64_t Size, const SeriesFacts &Series)
    {
        uint64_t Revision = BaseRevisionOf(Image, Size, Series);
        uint64_t At = Series.ReadsBaseRevision ? FindTag(Image, Size) : Size;
        if (At != Size && Word(Image + At) <= Series.HighestBaseRevision)
            FillBytes(Image + At, 0, 8);
        return Revision;
    }
}

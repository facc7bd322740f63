#include "BaseRevision.hpp"
#include <boot/protocols/limine.hpp>
#include <cstring>
#include <gtest/gtest.h>

using namespace Loader;

namespace
{
    // A kernel image's data with the tag somewhere in it.
    struct TaggedImage
    {
        uint64_t Before[5] = {1, 2, 3, 4, 5};
        uint64_t Tag[3] = {LIMINE_BASE_REVISION_MAGIC_0, LIMINE_BASE_REVISION_MAGIC_1, 0};
        uint64_t After[2] = {6, 7};
    };

    // Each series against each request: the revision the hand-over follows
    // and the third word the kernel finds.
    TEST(BaseRevision, EachSeriesAnswersAsItsReportsShow)
    {
        struct Case
        {
            uint64_t Series, Asked, Revision, ThirdWord;
        } Cases[] = {
            {4, 0, 0, 0}, {4, 1, 0, 1}, {4, 2, 0, 2}, // ignored: left as it is, revision 0
            {5, 0, 0, 0}, {5, 1, 1, 0},
            {5, 2, 1, 2},                             // unknown: left as asked, yet revision 1
            {7, 1, 1, 0}, {7, 2, 2, 0}, {7, 3, 2, 3},
            {8, 0, 0, 0}, {8, 2, 2, 0}, {8, 9, 2, 9},
        };
        for (const Case &C : Cases)
        {
            TaggedImage Image;
            Image.Tag[2] = C.Asked;
            uint64_t Revision = AnswerBaseRevision(reinterpret_cast<uint8_t *>(&Image), sizeof(Image), SeriesOf(C.Series));
            EXPECT_EQ(Revision, C.Revision) << "series " << C.Series << " asked " << C.Asked;
            EXPECT_EQ(Image.Tag[2], C.ThirdWord) << "series " << C.Series << " asked " << C.Asked;
            EXPECT_EQ(Image.Before[4], 5u);
            EXPECT_EQ(Image.After[0], 6u);
        }
    }

    TEST(BaseRevision, NoTagIsRevisionZero)
    {
        TaggedImage Image;
        Image.Tag[1] = 0; // not a tag any more
        Image.Tag[2] = 2;
        EXPECT_EQ(AnswerBaseRevision(reinterpret_cast<uint8_t *>(&Image), sizeof(Image), SeriesOf(8)), 0u);
        EXPECT_EQ(Image.Tag[2], 2u);
    }

    // Only 8-byte-aligned words count, and a tag cut off by the image's end
    // is none.
    TEST(BaseRevision, OnlyAWholeAlignedTagCounts)
    {
        alignas(8) uint8_t Bytes[64] = {};
        uint64_t Words[3] = {LIMINE_BASE_REVISION_MAGIC_0, LIMINE_BASE_REVISION_MAGIC_1, 2};
        std::memcpy(Bytes + 4, Words, sizeof(Words));
        EXPECT_EQ(AnswerBaseRevision(Bytes, sizeof(Bytes), SeriesOf(8)), 0u);
        uint64_t Third;
        std::memcpy(&Third, Bytes + 20, 8);
        EXPECT_EQ(Third, 2u);

        std::memset(Bytes, 0, sizeof(Bytes));
        std::memcpy(Bytes + 40, Words, sizeof(Words));
        EXPECT_EQ(AnswerBaseRevision(Bytes, 56, SeriesOf(8)), 0u);
        EXPECT_EQ(AnswerBaseRevision(Bytes, 64, SeriesOf(8)), 2u);
    }
}

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <bitmap.hpp>

TEST(BitmapTest, BitsRunFromTheMostSignificantBitOfEachByte)
{
    uint8_t Storage[2] = {0x80, 0};
    Bitmap Bits{1, Storage};
    EXPECT_TRUE(Bits.Get(0));
    for (uint64_t i = 1; i < 8; i++)
        EXPECT_FALSE(Bits.Get(i)) << i;
    EXPECT_FALSE(Bits.Get(8)) << "past the end";

    // Every index lands on its own mask, 0x80 >> (index mod 8).
    for (uint64_t i = 0; i < 16; i++)
    {
        uint8_t Two[2] = {0, 0};
        Bitmap Map{2, Two};
        EXPECT_TRUE(Map.Set(i, true));
        EXPECT_EQ(Two[i / 8], 0x80 >> (i % 8)) << i;
        EXPECT_EQ(Two[1 - i / 8], 0) << i;
        EXPECT_TRUE(Map.Get(i));
        EXPECT_TRUE(Map[i]);
    }
}

TEST(BitmapTest, SetChangesOnlyItsOwnBit)
{
    struct Step
    {
        uint64_t Index;
        bool Value;
        uint8_t Byte0, Byte1; // after the step
    };
    const Step Steps[] = {
        {3, true, 0x10, 0x00},
        {9, true, 0x10, 0x40},
        {9, true, 0x10, 0x40}, // twice: same state, still true
        {3, false, 0x00, 0x40},
        {3, false, 0x00, 0x40}, // clearing a clear bit is fine too
        {15, true, 0x00, 0x41},
    };
    uint8_t Storage[2] = {0, 0};
    Bitmap Bits{2, Storage};
    for (const Step &S : Steps)
    {
        EXPECT_TRUE(Bits.Set(S.Index, S.Value)) << S.Index;
        EXPECT_EQ(Storage[0], S.Byte0) << "after Set(" << S.Index << ", " << S.Value << ")";
        EXPECT_EQ(Storage[1], S.Byte1) << "after Set(" << S.Index << ", " << S.Value << ")";
    }

    uint8_t Full[1] = {0xFF};
    Bitmap Ones{1, Full};
    EXPECT_TRUE(Ones.Set(4, false));
    EXPECT_EQ(Full[0], 0xF7);
    EXPECT_TRUE(Ones.Set(4, true));
    EXPECT_EQ(Full[0], 0xFF);
}

TEST(BitmapTest, OutOfRangeTouchesNoByte)
{
    // The byte just past the bitmap's storage must be neither read nor written.
    uint8_t Storage[2] = {0x00, 0xFF};
    Bitmap Bits{1, Storage};
    for (uint64_t Index : {8ull, 9ull, 15ull, 1ull << 40, ~0ull})
    {
        EXPECT_FALSE(Bits.Get(Index)) << Index;
        EXPECT_FALSE(Bits[Index]) << Index;
        EXPECT_FALSE(Bits.Set(Index, false)) << Index;
        EXPECT_FALSE(Bits.Set(Index, true)) << Index;
    }
    EXPECT_EQ(Storage[0], 0x00);
    EXPECT_EQ(Storage[1], 0xFF);
}

TEST(BitmapTest, EmptyBitmapRefusesEverything)
{
    Bitmap Empty{}; // zero-filled: no storage at all, so any access would fault
    for (uint64_t Index : {0ull, 1ull, 7ull, 8ull})
    {
        EXPECT_FALSE(Empty.Get(Index));
        EXPECT_FALSE(Empty.Set(Index, true));
    }
}

// The word-wise range write against Set on each bit: same bits, same count
// of changes, the lowest change, nothing outside the range or the storage
// (whose exact length lets the sanitizer see any read past it).
TEST(BitmapTest, SetRangeDoesWhatSetOnEachBitDoes)
{
    std::mt19937_64 Random(3);
    for (int Case = 0; Case < 4000; Case++)
    {
        const size_t Bytes = Random() % 41;
        std::vector<uint8_t> Words(Bytes), Bits(Bytes);
        for (size_t i = 0; i < Bytes; i++)
            Words[i] = Bits[i] = static_cast<uint8_t>(Random());
        Bitmap Fast{Bytes, Words.data()}, Slow{Bytes, Bits.data()};
        const uint64_t From = Random() % (Bytes * 8 + 9), To = From + Random() % (Bytes * 8 + 9);
        const bool Value = Random() & 1;

        uint64_t Changed = 0, First = ~0ULL;
        for (uint64_t i = From; i < To; i++)
            if (i < Bytes * 8 && Slow.Get(i) != Value)
            {
                Changed++;
                First = First < i ? First : i;
                Slow.Set(i, Value);
            }
        uint64_t Lowest = ~0ULL;
        EXPECT_EQ(Fast.SetRange(From, To, Value, &Lowest), Changed) << Case;
        EXPECT_EQ(Lowest, First) << Case; // untouched when nothing changed
        EXPECT_EQ(Words, Bits) << Case;
    }
}

TEST(BitmapTest, FillSetsBelowAndClearsTheRest)
{
    for (uint64_t Below : {0ull, 1ull, 7ull, 8ull, 9ull, 23ull, 24ull, 100ull})
    {
        uint8_t Storage[4] = {0x5A, 0xA5, 0xFF, 0x77}; // the last byte lies past the bitmap
        Bitmap Bits{3, Storage};
        Bits.Fill(Below);
        for (uint64_t i = 0; i < 24; i++)
            EXPECT_EQ(Bits.Get(i), i < Below) << Below << " " << i;
        EXPECT_EQ(Storage[3], 0x77) << Below;
    }
}

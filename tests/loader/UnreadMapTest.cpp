// A firmware map the loader cannot take says why: too many entries for the
// builder, or none.
#include "MemoryMap.hpp"
#include "Multiboot.hpp"
#include "UefiMap.hpp"
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

using namespace Loader;

namespace
{
    // The builder's own limit, 1280 by the messages expected below; the tests go past it by 20.
    constexpr int Capacity = MemoryMapBuilder::Capacity;
    // The stride between descriptors, passed apart from the struct's size: a reader must step by
    // it, since firmware may pad each descriptor.
    constexpr uint64_t OVMF_DESCRIPTOR_SIZE = 48;

    // Count usable pages with a gap between each two, so nothing merges.
    std::vector<uint8_t> SeparatePages(int Count)
    {
        std::vector<uint8_t> Out(size_t(Count) * OVMF_DESCRIPTOR_SIZE);
        for (int i = 0; i < Count; i++)
        {
            // Zeroed first, so the fields not set below hold no stray values.
            EFI_MEMORY_DESCRIPTOR D{};
            D.Type = EfiConventionalMemory;
            // Page 0 covers 0x100000 to 0x100fff and page 1 starts at 0x102000: the 0x1000 bytes
            // between them keep the two from joining.
            D.PhysicalStart = 0x100000 + uint64_t(i) * 0x2000;
            D.NumberOfPages = 1;
            std::memcpy(&Out[size_t(i) * OVMF_DESCRIPTOR_SIZE], &D, sizeof(D));
        }
        return Out;
    }

    std::string Line(const MemoryMapBuilder &Map)
    {
        Message M;
        DescribeUnreadMap(Map, M);
        return M.CString();
    }

    TEST(LoaderUnreadMap, TooManyUefiEntriesSaySo)
    {
        auto Map = std::make_unique<MemoryMapBuilder>();
        // 1300 descriptors that cannot merge, so joining neighbours cannot bring the count under
        // the limit.
        std::vector<uint8_t> Buffer = SeparatePages(Capacity + 20);
        EXPECT_FALSE(ReadUefiMap(Buffer.data(), Buffer.size(), OVMF_DESCRIPTOR_SIZE, *Map));
        EXPECT_EQ(Line(*Map), "loader: the firmware's memory map has more than 1280 entries, more than the loader holds");
    }

    TEST(LoaderUnreadMap, AMapOfNoMemoryIsEmpty)
    {
        auto Map = std::make_unique<MemoryMapBuilder>();
        EXPECT_FALSE(ReadUefiMap(nullptr, 0, OVMF_DESCRIPTOR_SIZE, *Map));
        EXPECT_EQ(Line(*Map), "loader: the firmware's memory map is empty");
    }

    TEST(LoaderUnreadMap, TooManyMultibootEntriesSaySo)
    {
        std::vector<uint8_t> Buffer;
        for (int i = 0; i < Capacity + 20; i++)
        {
            // A Multiboot entry's size field does not count itself: 8 + 8 + 4 = 20 bytes follow
            // it, 24 in all. Type 1 is available RAM.
            uint32_t Size = 20, Type = 1;
            uint64_t Base = 0x100000 + uint64_t(i) * 0x2000, Length = 0x1000;
            for (auto [Field, Bytes] : {std::pair<const void *, size_t>{&Size, 4}, {&Base, 8}, {&Length, 8}, {&Type, 4}})
                Buffer.insert(Buffer.end(), static_cast<const uint8_t *>(Field), static_cast<const uint8_t *>(Field) + Bytes);
        }
        auto Map = std::make_unique<MemoryMapBuilder>();
        // Unlike the UEFI reader, this one still returns a positive value when the builder
        // overflows, so Full() is what tells a cut-off map.
        EXPECT_GT(ReadMultibootMap(Buffer.data(), uint32_t(Buffer.size()), *Map), 0);
        EXPECT_TRUE(Map->Full());
        EXPECT_EQ(Line(*Map), "loader: the firmware's memory map has more than 1280 entries, more than the loader holds");
    }
}

#pragma once
// The blocks a randomised allocator workload holds. Each is filled with a
// byte of its own, so an overlap, a stray write or a lost byte shows up.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>

struct LiveBlock
{
    uint64_t Size;
    uint8_t Fill;
};

using LiveBlocks = std::map<uint64_t, LiveBlock>; // payload address -> what it holds

// Checks that Block is 16-aligned, overlaps no live block and, when Zeroed,
// reads zero; then fills it and records it. Call under ASSERT_NO_FATAL_FAILURE.
inline void TakeLiveBlock(LiveBlocks &Blocks, std::mt19937_64 &Random, void *Block, uint64_t Size, bool Zeroed)
{
    const uint64_t Address = reinterpret_cast<uint64_t>(Block);
    ASSERT_NE(Block, nullptr);
    ASSERT_EQ(Address % 16, 0u);
    auto After = Blocks.lower_bound(Address);
    if (After != Blocks.end())
    {
        ASSERT_GE(After->first, Address + Size) << "overlaps a live block";
    }
    if (After != Blocks.begin())
    {
        auto Before = std::prev(After);
        ASSERT_LE(Before->first + Before->second.Size, Address) << "overlaps a live block";
    }
    if (Zeroed)
    {
        for (uint64_t i = 0; i < Size; i++)
            ASSERT_EQ(static_cast<uint8_t *>(Block)[i], 0);
    }
    const uint8_t Fill = static_cast<uint8_t>(Random() | 1);
    std::memset(Block, Fill, Size);
    Blocks[Address] = {Size, Fill};
}

// Whether the live block at Address still holds its fill byte throughout.
inline bool LiveBlockIntact(const LiveBlocks &Blocks, uint64_t Address)
{
    const LiveBlock &L = Blocks.at(Address);
    const uint8_t *P = reinterpret_cast<const uint8_t *>(Address);
    for (uint64_t i = 0; i < L.Size; i++)
        if (P[i] != L.Fill)
            return false;
    return true;
}

// The boot-time self-test's heap checks: with four blocks held, a 4096-byte
// probe must land where it did before each of five churns, twice over.
// AfterEach(name) adds the allocator's own checks. Call under
// ASSERT_NO_FATAL_FAILURE.
inline void ExpectProbeReturnsAfterSelfTestChurns(const std::function<void *(uint64_t)> &Malloc,
                                                  const std::function<void(void *)> &Free,
                                                  const std::function<void(const char *)> &AfterEach)
{
    for (uint64_t Size : {176, 511, 1027, 1569})
        ASSERT_NE(Malloc(Size), nullptr);
    // Each churn allocates and frees Size(i) bytes for i from First to 1023.
    struct Churn
    {
        const char *Name;
        uint64_t First;
        uint64_t (*Size)(uint64_t);
    };
    const Churn Churns[] = {
        {"65536", 0, [](uint64_t) -> uint64_t { return 65536; }},
        {"0..1023", 0, [](uint64_t i) { return i; }},
        {"1", 0, [](uint64_t) -> uint64_t { return 1; }},
        {"128", 0, [](uint64_t) -> uint64_t { return 128; }},
        {"1..1023", 1, [](uint64_t i) { return i; }},
    };
    for (int Pass = 0; Pass < 2; Pass++)
        for (const Churn &C : Churns)
        {
            void *First = Malloc(4096);
            Free(First);
            for (uint64_t i = C.First; i < 1024; i++)
                Free(Malloc(C.Size(i)));
            void *Second = Malloc(4096);
            Free(Second);
            EXPECT_EQ(First, Second) << C.Name;
            AfterEach(C.Name);
        }
}

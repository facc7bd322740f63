#pragma once
// What every fuzz target shares: a property check that stops the run with
// its reason (libFuzzer then keeps the input as a finding), and the reader
// that turns the input into choices.
#include <cstdio>
#include <cstdlib>

#include <fuzzer/FuzzedDataProvider.h>

#define FUZZ_CHECK(Condition, ...)                                                                                     \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!(Condition))                                                                                              \
        {                                                                                                              \
            std::fprintf(stderr, "%s:%d: property does not hold: %s\n    ", __FILE__, __LINE__, #Condition);        \
            std::fprintf(stderr, __VA_ARGS__);                                                                         \
            std::fputc('\n', stderr);                                                                                  \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

// A count as a bootloader or a caller might give it: mostly small, now and
// then at or just past a limit, sometimes within a few steps of 2^64.
inline uint64_t FuzzCount(FuzzedDataProvider &In, uint64_t Limit)
{
    switch (In.ConsumeIntegralInRange<int>(0, 7))
    {
    case 0:
        return ~0ULL - In.ConsumeIntegralInRange<uint64_t>(0, 3);
    case 1:
        return Limit + In.ConsumeIntegralInRange<uint64_t>(0, 2);
    default:
        return In.ConsumeIntegralInRange<uint64_t>(0, Limit);
    }
}

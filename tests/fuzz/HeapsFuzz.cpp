// Both heaps, the segment heap and the liballoc-style one, over the host
// arena with the real page-frame manager behind them, as the unit tests set
// them up: arbitrary runs of malloc, calloc, realloc and free with sizes
// from 0 to 1 MiB and a few within a page of 2^64. No two live blocks
// overlap, each keeps its content (across realloc up to the smaller size),
// calloc memory reads zero, and sizes that cannot be served give null.
// After every step the segment heap's segments tile it exactly. A free of
// an address inside a live block is refused and writes nothing.
#include <cstring>
#include <map>

#include "FuzzCheck.hpp"
#include <FakeHardware.hpp>
#include <HostArena.hpp>
#include <MortarTestAccess.hpp>
#include <liballoc_1_1.hpp>

namespace
{
    using Access = Mortar::AllocatorV1TestAccess;
    using Segment = Access::Segment;
    constexpr uint64_t MiB = 1ULL << 20;
    // Beyond this a request would only run the arena out of frames, which
    // halts by design; within a page of 2^64 it can never be served.
    constexpr uint64_t LargestServed = MiB;
    constexpr uint64_t Unservable = ~0ULL - 4094;
    constexpr uint64_t LiveLimit = 16 * MiB;

    struct Block
    {
        uint64_t Size; // bytes the caller may use
        uint8_t Fill;
    };

    std::map<uint64_t, Block> Live;
    uint64_t LiveBytes = 0;
    Mortar::AllocatorV1 *Heap;
    alignas(Mortar::AllocatorV1) unsigned char HeapStorage[sizeof(Mortar::AllocatorV1)];

    uint64_t FuzzSize(FuzzedDataProvider &In)
    {
        switch (In.ConsumeIntegralInRange<int>(0, 15))
        {
        case 0:
            return ~0ULL - In.ConsumeIntegralInRange<uint64_t>(0, 4094);
        case 1:
        case 2:
            return In.ConsumeIntegralInRange<uint64_t>(0, LargestServed);
        default:
            return In.ConsumeIntegralInRange<uint64_t>(0, 4200);
        }
    }

    // Whether Bytes bytes from Address all read Value. Compared in chunks
    // by the C library: a byte loop here would be traced for coverage and
    // cost more than the heaps themselves.
    bool AllBytes(uint64_t Address, uint64_t Bytes, uint8_t Value)
    {
        static uint8_t Pattern[65536];
        std::memset(Pattern, Value, sizeof(Pattern));
        for (uint64_t Done = 0; Done < Bytes; Done += sizeof(Pattern))
            if (std::memcmp(reinterpret_cast<const void *>(Address + Done), Pattern,
                            std::min<uint64_t>(sizeof(Pattern), Bytes - Done)) != 0)
                return false;
        return true;
    }

    bool Intact(uint64_t Address, const Block &B, uint64_t Bytes) { return AllBytes(Address, Bytes, B.Fill); }

    // A block just handed out: aligned, clear of every live block, zero
    // when it should be; then filled with a byte of its own.
    void Take(void *Pointer, uint64_t Size, bool Zeroed, uint8_t Fill, const char *By)
    {
        const uint64_t Address = reinterpret_cast<uint64_t>(Pointer);
        FUZZ_CHECK(Address % 16 == 0, "%s gave an unaligned block %#llx", By, static_cast<unsigned long long>(Address));
        auto After = Live.lower_bound(Address);
        FUZZ_CHECK(After == Live.end() || After->first >= Address + Size, "%s gave %#llx (%llu bytes), over a live block", By,
                   static_cast<unsigned long long>(Address), static_cast<unsigned long long>(Size));
        if (After != Live.begin())
        {
            auto Before = std::prev(After);
            FUZZ_CHECK(Before->first + Before->second.Size <= Address, "%s gave %#llx, inside a live block", By,
                       static_cast<unsigned long long>(Address));
        }
        if (Zeroed)
            FUZZ_CHECK(AllBytes(Address, Size, 0), "%s gave %llu bytes that do not read zero", By,
                       static_cast<unsigned long long>(Size));
        std::memset(Pointer, Fill, Size);
        Live[Address] = {Size, Fill};
        LiveBytes += Size;
    }

    void Drop(uint64_t Address)
    {
        FUZZ_CHECK(Intact(Address, Live.at(Address), Live.at(Address).Size), "the block at %#llx lost its content",
                   static_cast<unsigned long long>(Address));
        LiveBytes -= Live.at(Address).Size;
        Live.erase(Address);
    }

    void CheckTiled()
    {
        const uint64_t Start = Access::Start(*Heap), End = Access::End(*Heap);
        uint64_t Expected = Start;
        Segment *Previous = nullptr;
        for (Segment *S = reinterpret_cast<Segment *>(Start); S; S = S->Next)
        {
            const uint64_t At = reinterpret_cast<uint64_t>(S);
            FUZZ_CHECK(At == Expected, "a gap or overlap before the segment at %#llx", static_cast<unsigned long long>(At));
            FUZZ_CHECK(S->Length % 16 == 0 && S->Length >= 16, "the segment at %#llx has length %llu",
                       static_cast<unsigned long long>(At), static_cast<unsigned long long>(S->Length));
            FUZZ_CHECK(S->Last == Previous, "the segment at %#llx does not point back", static_cast<unsigned long long>(At));
            FUZZ_CHECK(!(Previous && Previous->IsFree && S->IsFree), "two free neighbours at %#llx",
                       static_cast<unsigned long long>(At));
            Expected = At + 32 + S->Length;
            FUZZ_CHECK(Expected <= End, "the segment at %#llx runs past the heap's end", static_cast<unsigned long long>(At));
            Previous = S;
        }
        FUZZ_CHECK(Expected == End, "the segments end at %#llx, the heap at %#llx", static_cast<unsigned long long>(Expected),
                   static_cast<unsigned long long>(End));
        FUZZ_CHECK(Access::Last(*Heap) == Previous, "the last segment is not the one recorded");
    }

    // liballoc's own account of what is in use, and that it saw no misuse.
    void CheckKit()
    {
        const Liballoc::Statistics S = Liballoc::ReadStatistics();
        FUZZ_CHECK(S.InUseBytes == LiveBytes, "liballoc counts %llu bytes in use, the blocks hold %llu",
                   static_cast<unsigned long long>(S.InUseBytes), static_cast<unsigned long long>(LiveBytes));
        FUZZ_CHECK(S.Errors == 0 && S.PossibleOverruns == 0, "liballoc reports %llu errors and %llu overruns",
                   static_cast<unsigned long long>(S.Errors), static_cast<unsigned long long>(S.PossibleOverruns));
    }

    // The bytes a request asks for, as each heap counts them: the segment
    // heap raises an element size (and so Realloc's size) below 16 to 16.
    bool Product(uint64_t Count, uint64_t Size, uint64_t &Bytes) { return !__builtin_mul_overflow(Count, Size, &Bytes); }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    FuzzedDataProvider In(Data, Size);
    const bool Segments = In.ConsumeBool();
    FakeHardware::Reset();
    HostArena::StartKernelAllocator(64 * MiB);
    // Nothing of the host's heap may outlive the input (libFuzzer would
    // take it for a leak and run the input again to look for one).
    struct Forget
    {
        ~Forget() { std::map<uint64_t, Block>().swap(Live); }
    } AtTheEnd;
    LiveBytes = 0;
    if (Segments)
    {
        HostArena::FreshKernelPageTable();
        HostArena::FreshHeapWindow();
        Heap = new (HeapStorage) Mortar::AllocatorV1(reinterpret_cast<void *>(HostArena::HeapWindow), false, false);
    }
    else
        Liballoc::ResetForTesting();

    auto Malloc = [&](uint64_t Bytes) { return Segments ? Heap->Malloc(Bytes) : kliballoc_malloc(Bytes); };
    auto Calloc = [&](uint64_t N, uint64_t S) { return Segments ? Heap->Calloc(N, S) : kliballoc_calloc(N, S); };
    auto Realloc = [&](void *P, uint64_t S) { return Segments ? Heap->Realloc(P, S) : kliballoc_realloc(P, S); };
    auto Free = [&](void *P) { Segments ? Heap->Free(P) : kliballoc_free(P); };
    auto AnyLive = [&]() {
        auto It = Live.begin();
        std::advance(It, In.ConsumeIntegralInRange<size_t>(0, Live.size() - 1));
        return It->first;
    };
    // What a request of Bytes (not wrapped) must give: null when it can
    // never be served; false when the harness leaves it out.
    auto Worth = [&](bool Fits, uint64_t Bytes) { return !Fits || Bytes >= Unservable || (Bytes <= LargestServed && LiveBytes + Bytes <= LiveLimit); };

    try
    {
        while (In.remaining_bytes())
        {
            const uint8_t Fill = In.ConsumeIntegral<uint8_t>() | 1;
            switch (In.ConsumeIntegralInRange<int>(0, Segments ? 4 : 3))
            {
            case 0:
            {
                const uint64_t Bytes = FuzzSize(In);
                if (!Worth(true, Bytes))
                    break;
                void *P = Malloc(Bytes);
                if (Bytes >= Unservable)
                    FUZZ_CHECK(!P, "malloc(%#llx) gave a block", static_cast<unsigned long long>(Bytes));
                else
                {
                    FUZZ_CHECK(P, "malloc(%llu) gave null", static_cast<unsigned long long>(Bytes));
                    // liballoc serves 0 as 1; the segment heap as 16.
                    Take(P, Bytes ? Bytes : (Segments ? 16 : 1), false, Fill, "malloc");
                }
                break;
            }
            case 1:
            {
                const uint64_t N = In.ConsumeBool() ? FuzzSize(In) : In.ConsumeIntegralInRange<uint64_t>(0, 64);
                const uint64_t S = In.ConsumeBool() ? FuzzSize(In) : In.ConsumeIntegralInRange<uint64_t>(0, 64);
                uint64_t Asked = 0, Counted = 0;
                const bool AskedFits = Product(N, S, Asked);
                const bool Fits = Product(N, Segments && S < 16 ? 16 : S, Counted);
                if (!Worth(Fits, Counted) || (!Fits && AskedFits && Asked < Unservable && !Segments))
                    break;
                void *P = Calloc(N, S);
                if (!Fits || Counted >= Unservable)
                    FUZZ_CHECK(!P, "calloc(%#llx, %#llx) gave a block", static_cast<unsigned long long>(N),
                               static_cast<unsigned long long>(S));
                else if (Counted == 0 && !Segments)
                {
                    FUZZ_CHECK(P, "calloc(%llu, %llu) gave null", static_cast<unsigned long long>(N),
                               static_cast<unsigned long long>(S));
                    Take(P, 1, false, Fill, "calloc"); // served as one byte
                }
                else
                {
                    FUZZ_CHECK(P, "calloc(%llu, %llu) gave null", static_cast<unsigned long long>(N),
                               static_cast<unsigned long long>(S));
                    Take(P, Counted, true, Fill, "calloc");
                }
                break;
            }
            case 2:
            {
                if (Live.empty() || In.ConsumeIntegralInRange<int>(0, 7) == 0)
                {
                    // From null: a fresh block.
                    // The segment heap serves it as calloc(S, 1), whose
                    // element size rises to 16.
                    const uint64_t S = FuzzSize(In);
                    uint64_t Counted = S;
                    const bool Fits = !Segments || Product(S, 16, Counted);
                    if (!Worth(Fits, Counted))
                        break;
                    void *P = Realloc(nullptr, S);
                    if (S == 0)
                        FUZZ_CHECK(!P, "realloc(null, 0) gave a block");
                    else if (!Fits || Counted >= Unservable)
                        FUZZ_CHECK(!P, "realloc(null, %#llx) gave a block", static_cast<unsigned long long>(S));
                    else
                    {
                        FUZZ_CHECK(P, "realloc(null, %llu) gave null", static_cast<unsigned long long>(S));
                        Take(P, Counted, Segments, Fill, "realloc");
                    }
                    break;
                }
                const uint64_t Old = AnyLive();
                const Block Was = Live.at(Old);
                const uint64_t S = FuzzSize(In);
                uint64_t Counted = S;
                const bool Fits = !Segments || Product(S < 16 ? 16 : S, 16, Counted);
                if (!Worth(Fits, Counted) || (!Segments && S == 0))
                    break;
                void *P = Realloc(reinterpret_cast<void *>(Old), S);
                if (!Fits || Counted >= Unservable)
                {
                    FUZZ_CHECK(!P, "realloc(%#llx) gave a block", static_cast<unsigned long long>(S));
                    break; // the old block stays as it was
                }
                FUZZ_CHECK(P, "realloc(p, %llu) gave null", static_cast<unsigned long long>(S));
                const uint64_t Kept = std::min(Was.Size, S);
                FUZZ_CHECK(Intact(reinterpret_cast<uint64_t>(P), Was, Kept), "realloc to %llu bytes lost the first %llu",
                           static_cast<unsigned long long>(S), static_cast<unsigned long long>(Kept));
                // The segment heap keeps the old block; liballoc gives it
                // back (or keeps it in place when it shrinks).
                if (!Segments)
                {
                    LiveBytes -= Was.Size;
                    Live.erase(Old);
                    std::memset(P, Was.Fill, S);
                    Live[reinterpret_cast<uint64_t>(P)] = {S, Was.Fill};
                    LiveBytes += S;
                    break;
                }
                Take(P, Counted, false, Fill, "realloc");
                break;
            }
            case 3:
            {
                if (Live.empty())
                    break;
                const uint64_t Address = AnyLive();
                Drop(Address);
                Free(reinterpret_cast<void *>(Address));
                break;
            }
            case 4:
            {
                if (Live.empty())
                    break;
                const uint64_t Address = AnyLive();
                const Block &B = Live.at(Address);
                const uint64_t Inside = Address + 16 * In.ConsumeIntegralInRange<uint64_t>(1, 4);
                if (Inside >= Address + B.Size)
                    break;
                Free(reinterpret_cast<void *>(Inside));
                FUZZ_CHECK(Intact(Address, B, B.Size), "a free inside the block at %#llx wrote into it",
                           static_cast<unsigned long long>(Address));
                break;
            }
            }
            if (Segments)
                CheckTiled();
            else
                CheckKit();
        }
        for (auto &[Address, B] : Live)
            FUZZ_CHECK(Intact(Address, B, B.Size), "the block at %#llx lost its content at the end",
                       static_cast<unsigned long long>(Address));
    }
    catch (const FakeHardware::Halted &)
    {
        // Frames ran out: the heaps stop the system then, by design.
    }
    return 0;
}

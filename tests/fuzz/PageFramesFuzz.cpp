// The page-frame manager on memory maps of any shape (unsorted, overlapping,
// zero-length, huge, none usable, too small for the bitmap), then a random
// run of requests, frees, locks and reserves. After every step the counters
// add up and follow a model of what was taken, and no page is handed out
// twice, past the memory total, in the first MiB, under the bitmap or
// outside a Usable entry. A free of a page it never hands out, or of an
// address inside a page, changes nothing. Every request gives exactly the page and leaves
// exactly the hint that the search, taken one page at a time, gives; some
// inputs leave one free run only, starting one page below the hint. A map
// that cannot be used must halt with an Error line before the bitmap is
// written.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "FuzzCheck.hpp"
#include <FakeHardware.hpp>
#include <HostArena.hpp>

namespace
{
    using Access = Memory::PhysicalTestAccess;
    constexpr uint64_t Page = 4096;
    // The harness writes real memory only inside the arena, and keeps the
    // bitmap small (256 MiB of pages) so that each input stays quick.
    constexpr uint64_t LargestBitmap = 8192;
    constexpr uint8_t Untouched = 0x5A;

    struct Model
    {
        std::vector<HostArena::MapEntry> Map;
        uint64_t Total = 0;
        uint64_t BitmapBase = 0, BitmapSize = 0;
        std::set<uint64_t> Held; // page indexes the "callers" hold
        uint64_t Used = 0, Reserved = 0;
    };

    HostArena::MapEntry FuzzEntry(FuzzedDataProvider &In)
    {
        using HostArena::Length;
        using HostArena::Start;
        HostArena::MapEntry E{};
        const bool IsUsable = In.ConsumeBool();
        if (IsUsable)
        {
            // Usable memory is page-aligned; mostly inside the arena, where
            // the bitmap can really be written.
            E.Type = Usable;
            switch (In.ConsumeIntegralInRange<int>(0, 7))
            {
            case 0:
                E.Base = In.ConsumeIntegralInRange<uint64_t>(0, 1ULL << 24) * Page; // anywhere up to 64 GiB
                break;
            case 1:
                E.Base = In.ConsumeIntegralInRange<uint64_t>(0, 255) * Page; // the first MiB
                break;
            default:
                E.Base = Start + In.ConsumeIntegralInRange<uint64_t>(0, Length / Page - 1) * Page;
                break;
            }
            switch (In.ConsumeIntegralInRange<int>(0, 7))
            {
            case 0:
                E.Length = 0;
                break;
            case 1:
                E.Length = In.ConsumeIntegralInRange<uint64_t>(0, 1ULL << 28) * Page; // up to 1 TiB
                break;
            default:
                E.Length = In.ConsumeIntegralInRange<uint64_t>(1, 1ULL << 14) * Page;
                break;
            }
        }
        else
        {
            E.Type = static_cast<MemoryType>(In.ConsumeIntegralInRange<uint32_t>(Reserved, Unknown));
            E.Base = In.ConsumeBool() ? In.ConsumeIntegral<uint64_t>() >> In.ConsumeIntegralInRange<int>(0, 63)
                                      : In.ConsumeIntegralInRange<uint64_t>(0, 1ULL << 34);
            E.Length = In.ConsumeIntegralInRange<int>(0, 3) == 0
                           ? In.ConsumeIntegral<uint64_t>() >> In.ConsumeIntegralInRange<int>(16, 63)
                           : In.ConsumeIntegralInRange<uint64_t>(0, 1ULL << 26);
        }
        return E;
    }

    bool InsideUsable(const Model &M, uint64_t Index)
    {
        const uint64_t Address = Index * Page;
        for (const auto &E : M.Map)
            if (E.Type == Usable && Address >= E.Base && Address - E.Base < E.Length && E.Length - (Address - E.Base) >= Page)
                return true;
        return false;
    }

    // A page the manager may hand out now.
    void CheckHandedOut(const Model &M, uint64_t Index, const char *By)
    {
        FUZZ_CHECK(!M.Held.count(Index), "%s handed out page %#llx twice", By, static_cast<unsigned long long>(Index));
        FUZZ_CHECK(Index < M.Total / Page + (M.Total % Page != 0), "%s handed out page %#llx past the memory total", By,
                   static_cast<unsigned long long>(Index));
        FUZZ_CHECK(Index >= 256, "%s handed out page %#llx in the first MiB", By, static_cast<unsigned long long>(Index));
        FUZZ_CHECK(Index * Page < M.BitmapBase || Index * Page >= M.BitmapBase + M.BitmapSize,
                   "%s handed out page %#llx under the bitmap", By, static_cast<unsigned long long>(Index));
        FUZZ_CHECK(InsideUsable(M, Index), "%s handed out page %#llx outside every Usable entry", By,
                   static_cast<unsigned long long>(Index));
    }

    void CheckCounters(Memory::Physical &P, const Model &M, const char *After)
    {
        const uint64_t Free = P.GetFreeMemory(), Used = P.GetUsedMemory(), Reserved = P.GetReservedMemory();
        FUZZ_CHECK(Free + Used + Reserved == P.GetTotalMemory(), "after %s: free + used + reserved is not the total",
                   After);
        FUZZ_CHECK(Used == M.Used && Reserved == M.Reserved,
                   "after %s: used %llu, reserved %llu; the steps taken give %llu and %llu", After,
                   static_cast<unsigned long long>(Used), static_cast<unsigned long long>(Reserved),
                   static_cast<unsigned long long>(M.Used), static_cast<unsigned long long>(M.Reserved));
        Bitmap &Bits = Access::Pages(P);
        for (uint64_t Index : M.Held)
            FUZZ_CHECK(Bits[Index], "after %s: held page %#llx reads free", After, static_cast<unsigned long long>(Index));
    }

    bool LoggedError()
    {
        for (const std::string &Line : FakeHardware::SerialLines())
            if (Line.rfind("ERROR|", 0) == 0)
                return true;
        return false;
    }

    // The searches one page at a time, over the bitmap's bytes as the
    // request about to run finds them, read by hand rather than through the
    // manager's Bitmap: a page at or past Limit (the memory total or the
    // bitmap's end) reads as taken.
    struct Search
    {
        const uint8_t *Bytes; // most significant bit first, as the bitmap keeps them
        uint64_t Limit, Bits;

        Search(Memory::Physical &P, uint64_t Limit)
            : Bytes(Access::Pages(P).Buffer), Limit(Limit), Bits(Access::Pages(P).Size * 8)
        {
        }
        bool At(uint64_t Index) const
        {
            return Index >= Limit || Index >= Bits || (Bytes[Index / 8] & (0x80 >> (Index % 8))) != 0;
        }
    };

    struct Answer
    {
        bool Found;
        uint64_t Page; // when found
        uint64_t Hint; // afterwards
    };

    // From the hint to the end; then, as nothing was found, from page 0 up
    // to where the search began.
    Answer ModelRequestPage(const Search &S, uint64_t Hint)
    {
        for (uint64_t i = Hint; i < S.Bits; i++)
            if (!S.At(i))
                return {true, i, i};
        for (uint64_t i = 0; i < Hint && i < S.Bits; i++)
            if (!S.At(i))
                return {true, i, i};
        return {false, 0, S.Bits};
    }

    // Each free page from the hint on starts an inner search, whose next
    // candidate after a blocked one lies Count + 1 pages further on; the
    // hint stays on the start of the search that finds the run. Then once
    // more with the start pages from 0 up to the first search's start.
    Answer ModelRequestPages(const Search &S, uint64_t Hint, uint64_t Count)
    {
        auto Pass = [&](uint64_t &Start, uint64_t End, uint64_t &Run) {
            for (; Start < End; Start++)
            {
                if (S.At(Start))
                    continue;
                for (uint64_t Index = Start; Index < S.Bits;)
                {
                    if (S.At(Index))
                    {
                        Index++;
                        continue;
                    }
                    uint64_t Clear = 0;
                    while (Clear < Count && !S.At(Index + Clear))
                        Clear++;
                    if (Clear == Count)
                    {
                        Run = Index;
                        return true;
                    }
                    Index = Count >= S.Bits - Index ? S.Bits : Index + Count + 1;
                }
            }
            return false;
        };
        uint64_t Start = Hint, Run = 0;
        if (Pass(Start, S.Bits, Run))
            return {true, Run, Start};
        Start = 0;
        if (Hint > 0 && Pass(Start, Hint, Run))
            return {true, Run, Start};
        return {false, 0, S.Bits};
    }

    // The request's page (or its out of memory) and the hint it leaves are
    // those of the model.
    void CheckAnswer(Memory::Physical &P, const Answer &Want, bool Found, uint64_t Page, const char *By)
    {
        FUZZ_CHECK(Found == Want.Found, "%s %s, the search gives %s", By, Found ? "found a page" : "ran out of memory",
                   Want.Found ? "a page" : "out of memory");
        if (Found)
            FUZZ_CHECK(Page == Want.Page, "%s gave page %#llx, the search gives %#llx", By, static_cast<unsigned long long>(Page),
                       static_cast<unsigned long long>(Want.Page));
        FUZZ_CHECK(Access::Index(P) == Want.Hint, "%s left the hint at %#llx, the search leaves it at %#llx", By,
                   static_cast<unsigned long long>(Access::Index(P)), static_cast<unsigned long long>(Want.Hint));
        if (!Found)
            FUZZ_CHECK(LoggedError(), "out of memory without the Error line");
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    FuzzedDataProvider In(Data, Size);
    Model M;
    const int Entries = In.ConsumeIntegralInRange<int>(0, 12);
    for (int i = 0; i < Entries; i++)
        M.Map.push_back(FuzzEntry(In));

    // What Init must find: the first Usable entry of the greatest length,
    // unless the bitmap and the page after it would reach past the memory
    // total there (the kernel maps only that much); then the first of the
    // greatest length among those that hold them below it.
    for (const auto &E : M.Map)
        M.Total += E.Length;
    M.BitmapSize = ((M.Total >> 15) + 4095) & ~0xFFFULL;
    auto BelowTotal = [&](const HostArena::MapEntry &E) {
        return E.Base <= M.Total && M.BitmapSize + Page <= M.Total - E.Base;
    };
    auto LargestUsable = [&](bool OnlyBelowTotal) {
        const HostArena::MapEntry *Found = nullptr;
        for (const auto &E : M.Map)
            if (E.Type == Usable && (!OnlyBelowTotal || BelowTotal(E)) && E.Length > (Found ? Found->Length : 0))
                Found = &E;
        return Found;
    };
    const HostArena::MapEntry *Largest = LargestUsable(false);
    if (Largest && !BelowTotal(*Largest))
        Largest = LargestUsable(true);
    const bool Unusable = !Largest || Largest->Length < M.BitmapSize + Page;
    const bool InArena = Largest && HostArena::Contains(Largest->Base, Unusable ? Page : M.BitmapSize + Page);
    if (!Unusable && (!InArena || M.BitmapSize > LargestBitmap))
        return -1; // the harness could not give the bitmap real memory

    HostArena::Map();
    FakeHardware::Reset();
    BootInfo &Info = HostArena::FreshBootInfo();
    for (size_t i = 0; i < M.Map.size(); i++)
        Info.Memory.Entry[i] = {reinterpret_cast<void *>(M.Map[i].Base), M.Map[i].Length, M.Map[i].Type};
    Info.Memory.Entries = M.Map.size();
    Info.Memory.Size = M.Total;
    if (InArena)
        std::memset(reinterpret_cast<void *>(Largest->Base), Untouched, Page);

    Memory::Physical P;
    try
    {
        P.Init(&Info);
        FUZZ_CHECK(!Unusable, "Init took a map whose largest Usable entry cannot hold the bitmap");
    }
    catch (const FakeHardware::Halted &)
    {
        FUZZ_CHECK(Unusable, "Init halted on a usable map");
        FUZZ_CHECK(LoggedError(), "Init halted without an Error line");
        if (InArena)
        {
            const auto *Bytes = reinterpret_cast<const uint8_t *>(Largest->Base);
            for (uint64_t i = 0; i < Page; i++)
                FUZZ_CHECK(Bytes[i] == Untouched, "Init wrote the bitmap before it halted");
        }
        return 0;
    }

    M.BitmapBase = Largest->Base;
    M.Used = P.GetUsedMemory();
    M.Reserved = P.GetReservedMemory();
    CheckCounters(P, M, "Init");
    const uint64_t MappedPages = M.Total / Page + (M.Total % Page != 0);
    const uint64_t Limit = std::min<uint64_t>(MappedPages, Access::Pages(P).Size * 8);
    Bitmap &Bits = Access::Pages(P);

    // A page index for locks and reserves: mostly near what the map covers.
    auto AnyPage = [&]() { return In.ConsumeIntegralInRange<uint64_t>(0, Limit + 64); };
    auto HeldPage = [&]() {
        auto It = M.Held.begin();
        std::advance(It, In.ConsumeIntegralInRange<size_t>(0, M.Held.size() - 1));
        return *It;
    };

    // A request (Single: RequestPage, else RequestPages(Count)), held against
    // the model; false once it ran out of memory.
    auto Request = [&](bool Single, uint64_t Count) {
        const char *By = Single ? "RequestPage" : "RequestPages";
        const Search Now(P, Limit);
        const Answer Want = Single ? ModelRequestPage(Now, Access::Index(P)) : ModelRequestPages(Now, Access::Index(P), Count);
        const uint64_t Pages = Single ? 1 : Count;
        try
        {
            const uint64_t Address = reinterpret_cast<uint64_t>(Single ? P.RequestPage() : P.RequestPages(Count));
            FUZZ_CHECK(Address % Page == 0, "%s gave an unaligned address", By);
            CheckAnswer(P, Want, true, Address / Page, By);
            for (uint64_t i = 0; i < Pages; i++)
            {
                CheckHandedOut(M, Address / Page + i, By);
                M.Held.insert(Address / Page + i);
            }
            M.Used += Pages * Page;
        }
        catch (const FakeHardware::Halted &)
        {
            CheckAnswer(P, Want, false, 0, By);
            return false;
        }
        CheckCounters(P, M, By);
        return true;
    };

    // Leaves one free run of Count pages, from a page the input picks, and
    // the hint one page above its start: a search from the hint to the end
    // finds nothing, and the second one must reach the run's first page.
    // Pages the callers hold inside the run are freed; every other free page
    // below the limit is locked.
    auto OneRunBelowTheHint = [&](uint64_t Count) {
        const uint64_t From = In.ConsumeIntegralInRange<uint64_t>(0, Limit);
        uint64_t Run = Limit;
        for (uint64_t i = 0; i < Limit && Run == Limit; i++)
        {
            const uint64_t First = (From + i) % Limit;
            uint64_t Length = 0;
            while (Length < Count && First + Length < Limit && (!Bits[First + Length] || M.Held.count(First + Length)))
                Length++;
            if (Length == Count)
                Run = First;
        }
        if (Run == Limit)
            return false;
        for (uint64_t i = Run; i < Run + Count; i++)
            if (M.Held.count(i))
            {
                P.FreePage(reinterpret_cast<void *>(i * Page));
                M.Held.erase(i);
                M.Used -= Page;
            }
        for (uint64_t i = 0; i < Limit; i++)
            if (!Bits[i] && (i < Run || i >= Run + Count))
            {
                P.LockPage(reinterpret_cast<void *>(i * Page));
                M.Held.insert(i);
                M.Used += Page;
            }
        Access::Index(P) = Run + 1;
        CheckCounters(P, M, "leaving one run");
        return true;
    };

    try
    {
        while (In.remaining_bytes())
        {
            switch (In.ConsumeIntegralInRange<int>(0, 8))
            {
            case 0:
                if (!Request(true, 1))
                    return 0;
                break;
            case 1:
            {
                const uint64_t Count = In.ConsumeIntegralInRange<int>(0, 15) == 0 ? FuzzCount(In, 1024)
                                                                                  : In.ConsumeIntegralInRange<uint64_t>(1, 16);
                // A failing search tries every free page as a start, so a
                // count above 64 is asked only when few pages are free.
                if (Count == 0 || (Count > 64 && P.GetFreeMemory() / Page > 512 && P.GetFreeMemory() < M.Total))
                    break;
                if (!Request(false, Count))
                    return 0;
                break;
            }
            case 2:
                if (M.Held.empty())
                    break;
                {
                    const uint64_t Index = HeldPage();
                    P.FreePage(reinterpret_cast<void *>(Index * Page));
                    M.Held.erase(Index);
                    M.Used -= Page;
                }
                CheckCounters(P, M, "FreePage");
                break;
            case 3:
                if (M.Held.empty())
                    break;
                {
                    // The held run from a held page on, or part of it.
                    const uint64_t First = HeldPage();
                    uint64_t Count = 0;
                    const uint64_t Most = In.ConsumeIntegralInRange<uint64_t>(1, 32);
                    while (Count < Most && M.Held.count(First + Count))
                        Count++;
                    P.FreePages(reinterpret_cast<void *>(First * Page), Count);
                    for (uint64_t i = 0; i < Count; i++)
                        M.Held.erase(First + i);
                    M.Used -= Count * Page;
                }
                CheckCounters(P, M, "FreePages");
                break;
            case 4:
            case 5:
            {
                // A lock takes the free pages of the range; a reserve takes
                // them out of use for good. Pages already taken stay as they are.
                const bool Lock = In.ConsumeBool();
                const uint64_t First = AnyPage();
                const uint64_t Count = In.ConsumeIntegralInRange<uint64_t>(0, 8);
                uint64_t Taken = 0;
                // A lock stops at the memory total; a reserve at the
                // bitmap's end.
                for (uint64_t i = 0; i < Count; i++)
                    if (!Bits[First + i] && First + i < (Lock ? Limit : Bits.Size * 8))
                    {
                        Taken++;
                        if (Lock)
                            M.Held.insert(First + i);
                    }
                if (Lock)
                {
                    P.LockPages(reinterpret_cast<void *>(First * Page), Count);
                    M.Used += Taken * Page;
                }
                else
                {
                    Access::ReservePages(P, reinterpret_cast<void *>(First * Page), Count);
                    M.Reserved += Taken * Page;
                }
                CheckCounters(P, M, Lock ? "LockPages" : "ReservePages");
                break;
            }
            case 6:
            {
                const uint64_t Index = AnyPage();
                const bool WasFree = !Bits[Index] && Index < Limit;
                P.LockPage(reinterpret_cast<void *>(Index * Page));
                if (WasFree)
                {
                    M.Held.insert(Index);
                    M.Used += Page;
                }
                CheckCounters(P, M, "LockPage");
                break;
            }
            case 7:
            {
                const bool Single = In.ConsumeBool();
                const uint64_t Count = Single ? 1 : In.ConsumeIntegralInRange<uint64_t>(1, 8);
                if (OneRunBelowTheHint(Count) && !Request(Single, Count))
                    return 0;
                break;
            }
            case 8:
            {
                // A stray free: a page no request could give, or an address
                // inside a page. Nothing may change.
                const uint64_t Index = AnyPage();
                const uint64_t Offset = In.ConsumeBool() ? In.ConsumeIntegralInRange<uint64_t>(1, Page - 1) : 0;
                const bool HandsOut = Index >= 256 && Index < Limit && InsideUsable(M, Index) &&
                                      (Index * Page < M.BitmapBase || Index * Page >= M.BitmapBase + M.BitmapSize);
                if (HandsOut && Offset == 0)
                    break;
                const std::vector<uint8_t> Before(Bits.Buffer, Bits.Buffer + Bits.Size);
                const uint64_t Free = P.GetFreeMemory(), Hint = Access::Index(P);
                P.FreePage(reinterpret_cast<void *>(Index * Page + Offset));
                FUZZ_CHECK(std::vector<uint8_t>(Bits.Buffer, Bits.Buffer + Bits.Size) == Before && P.GetFreeMemory() == Free &&
                               Access::Index(P) == Hint,
                           "a stray free of %#llx changed the manager", static_cast<unsigned long long>(Index * Page + Offset));
                CheckCounters(P, M, "a stray free");
                break;
            }
            }
        }
    }
    catch (const FakeHardware::Halted &)
    {
        FUZZ_CHECK(false, "a halt outside a request");
    }
    return 0;
}

// The page-frame manager's start-up and range operations work a word at a
// time. Here they are held against the page-by-page rules, written out
// plainly below, on many maps and ranges: the bitmap, the four counters,
// the hint and every log line must come out the same.
#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "MemoryTestSupport.hpp"

using namespace MemoryTest;
using Access = Memory::PhysicalTestAccess;
using HostArena::MapEntry;

namespace
{
    struct Line
    {
        std::string Level, Function, Message;
        bool operator==(const Line &) const = default;
    };

    void PrintTo(const Line &L, std::ostream *Out) { *Out << L.Level << "|" << L.Function << ": " << L.Message; }

    std::vector<Line> LoggedLines()
    {
        std::vector<Line> Lines;
        for (const LogLine &L : Log())
            Lines.push_back({L.Level, L.Function, L.Message});
        return Lines;
    }

    // One page at a time, as the rules state them: every page of a range in
    // ascending order, its address wrapping at 2^64.
    struct PageByPage
    {
        std::vector<uint8_t> Taken; // one entry per bit of the bitmap
        uint64_t Total = 0, Free = 0, Reserved = 0, Used = 0, Hint = 0;
        uint64_t MappedPages = 0;
        std::vector<Line> Lines;

        uint64_t Mapped() const { return MappedPages; }
        void Say(const char *Level, const char *Function, const std::string &Message) { Lines.push_back({Level, Function, Message}); }

        // Lock and reserve: a free page below Bound taken, into Counter.
        void Take(uint64_t A, const char *Function, const char *Verb, uint64_t &Counter, uint64_t Bound)
        {
            if (A == 0)
                Say("WARN ", Function, std::string("Trying to ") + Verb + " null address.");
            const uint64_t i = A >> 12;
            if (i < Taken.size() && i < Bound && !Taken[i])
                Taken[i] = 1, Free -= Page, Counter += Page;
        }
        // A lock stops at the memory total, as unreserve and free do; a
        // reserve reaches the bitmap's end.
        void Lock(uint64_t A) { Take(A, "LockPage", "lock", Used, Mapped()); }
        void Reserve(uint64_t A) { Take(A, "ReservePage", "reserve", Reserved, ~0ULL); }
        void Unreserve(uint64_t A)
        {
            if (A == 0)
                Say("WARN ", "UnreservePage", "Trying to unreserve null address.");
            const uint64_t i = A >> 12;
            if (i >= Mapped())
                return;
            if (i < Taken.size() && Taken[i])
            {
                Taken[i] = 0, Free += Page, Reserved -= Page;
                if (i < Hint)
                    Hint = i;
            }
        }

        void Range(const char *Function, const char *Verb, void (PageByPage::*Each)(uint64_t), uint64_t A, uint64_t N)
        {
            if (A == 0 || N == 0)
                Say("WARN ", Function,
                    std::string("Trying to ") + Verb + " " + (A ? "" : "null address") + (N ? "" : "0 pages") + ".");
            for (uint64_t i = 0; i < N; i++)
                (this->*Each)(A + i * Page);
        }
        void LockPages(uint64_t A, uint64_t N) { Range("LockPages", "lock", &PageByPage::Lock, A, N); }
        void ReservePages(uint64_t A, uint64_t N) { Range("ReservePages", "reserve", &PageByPage::Reserve, A, N); }
        void UnreservePages(uint64_t A, uint64_t N) { Range("UnreservePages", "unreserve", &PageByPage::Unreserve, A, N); }

        // Start-up; false where it halts. Home and Bytes: the bitmap's place.
        bool Init(const std::vector<MapEntry> &Map, uint64_t Size, uint64_t &Home, uint64_t &Bytes)
        {
            uint64_t Largest = 0;
            Home = 0;
            for (const MapEntry &E : Map)
                if (E.Type == Usable && E.Length > Largest)
                {
                    Home = E.Base, Largest = E.Length;
                    Say("DEBUG", "Init",
                        "Largest free memory segment: " + Ptr(E.Base) + " (" + std::to_string(static_cast<int>(E.Length / 1024)) + "KB)");
                }
            const bool Any = Largest != 0;
            Bytes = ((Size >> 15) + 4095) & ~0xFFFULL;
            // The bitmap and the page after it below the total, or the
            // largest entry that has them there.
            auto Below = [&](uint64_t Base) { return Base <= Size && Bytes + Page <= Size - Base; };
            if (Any && !Below(Home))
            {
                Home = 0, Largest = 0;
                for (const MapEntry &E : Map)
                    if (E.Type == Usable && E.Length > Largest && Below(E.Base))
                        Home = E.Base, Largest = E.Length;
            }
            Total = Free = std::min(Size / Page + 1, Bytes * 8) * Page;
            MappedPages = Size / Page + (Size % Page != 0);
            Say("TRACE", "Init", "Initializing Bitmap (" + Ptr(Home) + " " + std::to_string(static_cast<int>(Bytes / 1024)) + "KB)");
            if (!Any)
            {
                Say("ERROR", "Init", "No usable memory in the memory map: nowhere to keep the page bitmap.");
                return false;
            }
            if (Largest < Bytes + Page)
            {
                Say("ERROR", "Init",
                    "The largest usable memory segment (" + std::to_string(static_cast<long>(Largest / 1024)) +
                        "KB) is too small for the page bitmap (" + std::to_string(static_cast<long>(Bytes / 1024)) +
                        "KB and one page).");
                return false;
            }
            Taken.assign(Bytes * 8, 0);
            ReservePages(0, Size / Page + 1);
            for (const MapEntry &E : Map)
                if (E.Type == Usable)
                    UnreservePages(E.Base, E.Length / Page);
            ReservePages(0, 256);
            LockPages(Home, Bytes / Page + 1);
            return true;
        }
    };

    std::vector<uint8_t> Packed(const std::vector<uint8_t> &Taken)
    {
        std::vector<uint8_t> Bytes(Taken.size() / 8, 0);
        for (uint64_t i = 0; i < Taken.size(); i++)
            if (Taken[i])
                Bytes[i / 8] |= 0x80 >> (i % 8);
        return Bytes;
    }

    std::vector<uint8_t> Storage(Memory::Physical &P)
    {
        const Bitmap &B = Access::Pages(P);
        return std::vector<uint8_t>(B.Buffer, B.Buffer + B.Size);
    }

    auto Counters(Memory::Physical &P)
    {
        return std::make_tuple(P.GetTotalMemory(), P.GetFreeMemory(), P.GetReservedMemory(), P.GetUsedMemory(),
                               Access::Index(P));
    }
    auto Counters(const PageByPage &M) { return std::make_tuple(M.Total, M.Free, M.Reserved, M.Used, M.Hint); }

    constexpr uint64_t Top = 0; // 2^64, as the wrap sees it

    // Random maps of every kind the hand-off may pass on and a few it should
    // not: unaligned, overlapping, empty, at the null address, wrapping past
    // 2^64, above the total. One Usable entry in the arena usually takes the
    // bitmap; maps whose bitmap would land outside the arena are left out.
    struct MapMaker
    {
        std::mt19937_64 Random{20261231};

        uint64_t Below(uint64_t Limit) { return Random() % Limit; }
        bool OneIn(uint64_t n) { return Below(n) == 0; }

        MapEntry Entry()
        {
            static const MemoryType Others[] = {Reserved, ACPIReclaimable, ACPINVS, BadMemory, BootloaderReclaimable,
                                                KernelAndModules, Framebuffer, Unknown};
            const MemoryType Type = OneIn(2) ? Usable : Others[Below(8)];
            uint64_t Base;
            switch (Below(10))
            {
            case 0: Base = 0; break;
            case 1: Base = Top - (1 + Below(64)) * Page; break;
            case 2: Base = Below(4 * GiB); break;
            default: Base = Below(4 * GiB) & ~(Page - 1); break;
            }
            uint64_t Length;
            switch (Below(20))
            {
            case 0: case 1: case 2: Length = Below(4) * Page; break;
            case 3: case 4: case 5: Length = Below(16 * MiB); break;
            case 6: Length = Below(256 * 1024) * Page; break;
            default: Length = Below(4096) * Page; break;
            }
            return {Base, Length, Type};
        }

        std::vector<MapEntry> Map()
        {
            std::vector<MapEntry> Map;
            const uint64_t Count = OneIn(20) ? 200 + Below(57) : 1 + Below(24);
            for (uint64_t i = 0; i < Count; i++)
                Map.push_back(Entry());
            if (!OneIn(10))
            {
                const uint64_t Base = HostArena::Start + (Below(64 * MiB) & ~(Page - 1));
                const uint64_t Length = (4 * MiB + Below(252 * MiB)) & ~(Page - 1);
                Map.insert(Map.begin() + Below(Map.size() + 1), MapEntry{Base, Length, Usable});
                uint64_t Size = 0;
                for (const MapEntry &E : Map)
                    Size += E.Length;
                if (Size < Base + Length && !OneIn(4)) // some keep it above the total
                    Map.push_back({Below(4 * GiB) & ~(Page - 1), Base + Length - Size, Reserved});
            }
            if (Map.size() > MAX_MEMORY_ENTRIES)
                Map.resize(MAX_MEMORY_ENTRIES);
            return Map;
        }
    };

    class PhysicalMemoryBulk : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            FakeHardware::Reset();
            HostArena::Map();
            HostArena::Wipe();
        }

        // Runs both on Map; false when the case cannot run on the host.
        bool Compare(const std::vector<MapEntry> &Map, bool Dirty, const std::string &Name)
        {
            BootInfo &Info = HostArena::FreshBootInfo();
            HostArena::FillMemoryMap(Info, Map);
            PageByPage Model;
            uint64_t Home = 0, Bytes = 0;
            const bool Runs = Model.Init(Map, Info.Memory.Size, Home, Bytes);
            if (Runs && !HostArena::Contains(Home, Bytes + Page))
                return false;
            if (Runs && Dirty)
                std::memset(At(Home), 0xFF, Bytes + Page); // memory as left by whoever ran before

            FakeHardware::Reset();
            Memory::Physical P;
            bool Halted = false;
            try
            {
                P.Init(&Info);
            }
            catch (const FakeHardware::Halted &)
            {
                Halted = true;
            }
            EXPECT_EQ(Halted, !Runs) << Name;
            EXPECT_EQ(LoggedLines(), Model.Lines) << Name;
            if (Runs && !Halted)
            {
                EXPECT_EQ(Addr(Access::Pages(P).Buffer), Home) << Name;
                EXPECT_TRUE(Storage(P) == Packed(Model.Taken)) << Name;
                EXPECT_EQ(Counters(P), Counters(Model)) << Name;
            }
            return true;
        }
    };
}

TEST_F(PhysicalMemoryBulk, InitMatchesRulesOnRandomMaps)
{
    MapMaker Maker;
    int Compared = 0, Halting = 0;
    for (int Attempt = 0; Attempt < 1500 && Compared < 300 && !HasFailure(); Attempt++)
    {
        std::vector<MapEntry> Map = Maker.Map();
        if (Compare(Map, Attempt % 2, "map " + std::to_string(Attempt)))
        {
            Compared++;
            Halting += FakeHardware::HaltCount() != 0;
        }
    }
    EXPECT_GE(Compared, 300);
    EXPECT_GE(Halting, 10); // the error paths get their share
    EXPECT_LE(Halting, 150);
}

TEST_F(PhysicalMemoryBulk, InitMatchesRulesOnChosenMaps)
{
    const uint64_t S = HostArena::Start;
    const std::vector<std::pair<const char *, std::vector<MapEntry>>> Maps = {
        {"four entries", SmallMap},
        // A PC at 4 GiB: low memory, the hole below 4 GiB, the rest above.
        {"pc 4 GiB",
         {{0, 0x9f000, Usable}, {0x9f000, 0x61000, Reserved}, {S, 3 * GiB - S, Usable}, {3 * GiB, GiB, Reserved},
          {4 * GiB, GiB, Usable}}},
        // 64 GiB, most of it above the arena, the bitmap (2 MiB) in it.
        {"64 GiB", {{0, S, Reserved}, {S, 512 * MiB, Usable}, {S + 512 * MiB, 64 * GiB - S - 512 * MiB, Usable}}},
        {"total not a page multiple", {{0, S, Reserved}, {S, 8 * MiB, Usable}, {S + 8 * MiB, 0x1234, Usable}}},
        {"usable entry past the bitmap's end", {{0, S, Reserved}, {S, 8 * MiB, Usable}, {64 * GiB, 8 * MiB, Usable}}},
        {"unaligned and overlapping",
         {{0x1800, 0x3000, Usable}, {S, 16 * MiB, Usable}, {S + 0x800, 0x5000, Reserved}, {S + 4 * MiB + 0x123, 0x9000, Usable}}},
        {"wrapping past 2^64 onto page 0", {{0, S, Reserved}, {S, 8 * MiB, Usable}, {Top - 2 * Page, 300 * Page, Usable}}},
        {"usable first MiB", {{0, S, Usable}, {S, 8 * MiB, Usable}}},
        {"zero and sub-page lengths", {{0, S, Reserved}, {S, 8 * MiB, Usable}, {S + 8 * MiB, 0, Usable}, {S + 9 * MiB, 0xFFF, Usable}}},
    };
    for (const auto &[Name, Map] : Maps)
        for (bool Dirty : {false, true})
            EXPECT_TRUE(Compare(Map, Dirty, Name)) << Name;
}

// The range operations on their own, over bitmaps of any byte length, with
// any hint and total: the word steps must end where the page steps do.
TEST_F(PhysicalMemoryBulk, RangesMatchPageRules)
{
    std::mt19937_64 Random(7);
    auto Below = [&](uint64_t Limit) { return Random() % Limit; };
    for (int Case = 0; Case < 3000 && !HasFailure(); Case++)
    {
        const uint64_t Bytes = 1 + Below(40);
        PageByPage Model;
        Model.Taken.resize(Bytes * 8);
        for (uint8_t &T : Model.Taken)
            T = Below(3) == 0;
        std::vector<uint8_t> Store = Packed(Model.Taken);
        Model.Total = Below(Bytes * 8 + 16) * Page + (Below(2) ? Below(Page) : 0);
        Model.MappedPages = Model.Total / Page + (Model.Total % Page != 0); // as SetCounters takes it
        Model.Free = Below(1 << 20) * Page, Model.Reserved = Below(1 << 20) * Page, Model.Used = Below(1 << 20) * Page;
        Model.Hint = Below(Bytes * 8 + 8);

        Memory::Physical P;
        Access::Pages(P) = {Store.size(), Store.data()};
        Access::SetCounters(P, Model.Total, Model.Free, Model.Reserved, Model.Used);
        Access::Index(P) = Model.Hint;

        uint64_t Address;
        switch (Below(6))
        {
        case 0: Address = 0; break;
        case 1: Address = Top - (1 + Below(8)) * Page; break;
        case 2: Address = Below((Bytes * 8 + 8) * Page); break;
        default: Address = Below(Bytes * 8 + 8) * Page; break;
        }
        const uint64_t Count = Below(4) == 0 ? Below(4) : Below(Bytes * 8 + 24);
        const int Op = static_cast<int>(Below(4));
        FakeHardware::Reset();
        if (Op == 0)
            P.LockPages(At(Address), Count), Model.LockPages(Address, Count);
        else if (Op == 1)
            Access::ReservePages(P, At(Address), Count), Model.ReservePages(Address, Count);
        else if (Op == 2)
            Access::UnreservePages(P, At(Address), Count), Model.UnreservePages(Address, Count);
        else // start-up's form: the bitmap cleared first
        {
            Access::ReservePages(P, At(Address), Count, true);
            std::fill(Model.Taken.begin(), Model.Taken.end(), 0);
            Model.ReservePages(Address, Count);
        }

        const std::string Name = "case " + std::to_string(Case);
        EXPECT_TRUE(Store == Packed(Model.Taken)) << Name;
        EXPECT_EQ(Counters(P), Counters(Model)) << Name;
        EXPECT_EQ(LoggedLines(), Model.Lines) << Name;
    }
}

// Page indexes wrap with the addresses: a range longer than the index space
// meets the null address once per turn and takes each page once.
TEST_F(PhysicalMemoryBulk, HugeRangeTakesEachPageOnce)
{
    uint8_t Store[1] = {0x0F};
    Memory::Physical P;
    Access::Pages(P) = {1, Store};
    Access::SetCounters(P, 8 * Page, 4 * Page, 0, 4 * Page);
    P.LockPages(At(Page), (1ULL << 52) + 1);
    EXPECT_EQ(Store[0], 0xFF);
    EXPECT_EQ(P.GetFreeMemory(), 0u);
    EXPECT_EQ(P.GetUsedMemory(), 8 * Page);
    EXPECT_THAT(MessagesAt("WARN "), ::testing::ElementsAre("Trying to lock null address."));
}

// A range of the whole index space or more takes every page, page 0 among
// them, wherever in a page it starts; a null address is met once per turn
// only when the start is page-aligned.
TEST_F(PhysicalMemoryBulk, HugeRangesTakePageZeroFromAnyStart)
{
    struct
    {
        uint64_t Address, Count, NullWarnings;
    } const Cases[] = {
        {Page, 1ULL << 52, 1},
        {Page + 5, 1ULL << 52, 0},
        {Page + 5, (1ULL << 52) + 1, 0},
        {0x5, ~0ULL, 0},
    };
    for (const auto &C : Cases)
    {
        FakeHardware::Reset();
        uint8_t Store[1] = {0x0F};
        Memory::Physical P;
        Access::Pages(P) = {1, Store};
        Access::SetCounters(P, 8 * Page, 4 * Page, 0, 4 * Page);
        P.LockPages(At(C.Address), C.Count);
        const std::string Name = std::to_string(C.Address) + " x " + std::to_string(C.Count);
        EXPECT_EQ(Store[0], 0xFF) << Name;
        EXPECT_EQ(P.GetUsedMemory(), 8 * Page) << Name;
        EXPECT_EQ(MessagesAt("WARN ").size(), C.NullWarnings) << Name;
    }
}

// 2^52 - 1 pages from null stop one page short of meeting it again: the
// warnings are those of a short range from null, for each range operation.
TEST_F(PhysicalMemoryBulk, NearlyATurnFromNullWarnsAsShort)
{
    const std::function<void(Memory::Physical &, uint64_t)> Ops[] = {
        [](Memory::Physical &P, uint64_t N) { P.LockPages(nullptr, N); },
        [](Memory::Physical &P, uint64_t N) { Access::ReservePages(P, nullptr, N); },
        [](Memory::Physical &P, uint64_t N) { Access::UnreservePages(P, nullptr, N); },
    };
    for (const auto &Op : Ops)
    {
        std::vector<std::string> Warnings[2];
        int i = 0;
        for (uint64_t Count : {2ULL, (1ULL << 52) - 1})
        {
            FakeHardware::Reset();
            uint8_t Store[1] = {0x0F};
            Memory::Physical P;
            Access::Pages(P) = {1, Store};
            Access::SetCounters(P, 8 * Page, 4 * Page, 0, 4 * Page);
            Op(P, Count);
            Warnings[i++] = MessagesAt("WARN ");
        }
        EXPECT_EQ(Warnings[0].size(), 2u);
        EXPECT_EQ(Warnings[1], Warnings[0]);
    }
}

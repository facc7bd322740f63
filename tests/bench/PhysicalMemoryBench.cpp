// The page-frame manager's costs on the host arena: Init over 1, 4 and
// 64 GiB maps beside the least any start-up can do (the fill floor), and
// request/free pairs of single pages and of runs, each on an empty and a
// fragmented map. Only the bitmap is ever written, so the larger maps'
// Usable memory may lie beyond the arena; their first entry, in the arena,
// is the largest and takes the bitmap (2 MiB at 64 GiB).
#include <cstring>
#include <string>
#include <vector>

#include "Comparisons.hpp"

#include <FakeHardware.hpp>
#include <HostArena.hpp>

namespace
{
    constexpr uint64_t MiB = 1ULL << 20;
    constexpr uint64_t GiB = 1ULL << 30;

    enum class Layout
    {
        Empty,      // a few large entries, no page in use
        Fragmented, // 256 entries, Usable and Reserved in turn, and a used heap
    };

    void BuildMap(BootInfo &Info, uint64_t Total, Layout Kind)
    {
        auto &M = Info.Memory;
        uint64_t n = 0;
        auto Add = [&](uint64_t Base, uint64_t Length, MemoryType Type) {
            M.Entry[n].BaseAddress = reinterpret_cast<void *>(Base);
            M.Entry[n].Length = Length;
            M.Entry[n].Type = Type;
            n++;
        };
        // The arena's entry is always the largest, so the bitmap lands in it.
        const uint64_t First = Kind == Layout::Empty ? HostArena::Length - MiB : 512 * MiB;
        Add(0, HostArena::Start, Reserved);
        Add(HostArena::Start, First, Usable);
        uint64_t Base = HostArena::Start + First;
        if (Kind == Layout::Empty)
        {
            while (Base < Total)
            {
                uint64_t Length = Total - Base < 512 * MiB ? Total - Base : 512 * MiB;
                Add(Base, Length, n % 2 ? Reserved : Usable);
                Base += Length;
            }
        }
        else
        {
            const uint64_t Slots = MAX_MEMORY_ENTRIES - n;
            const uint64_t Step = ((Total - Base) / Slots) & ~(PAGE_SIZE - 1);
            for (uint64_t i = 0; i < Slots; i++)
            {
                uint64_t Length = i + 1 == Slots ? Total - Base : Step;
                Add(Base, Length, i % 2 ? Reserved : Usable);
                Base += Length;
            }
        }
        M.Entries = n;
        M.Size = 0;
        for (uint64_t i = 0; i < n; i++)
            M.Size += M.Entry[i].Length;
    }

    BootInfo &MapOf(uint64_t Total, Layout Kind)
    {
        BootInfo &Info = HostArena::FreshBootInfo();
        BuildMap(Info, Total, Kind);
        return Info;
    }

    // A used heap in front of the free memory: every other page of the
    // arena's first 64 MiB after the bitmap taken.
    void Fragment(Memory::Physical &P)
    {
        void *First = P.RequestPage();
        uint64_t Base = reinterpret_cast<uint64_t>(First);
        P.FreePage(First);
        for (uint64_t a = Base; a < Base + 64 * MiB; a += 2 * PAGE_SIZE)
            P.LockPage(reinterpret_cast<void *>(a));
    }

    Memory::Physical &Prepared(uint64_t Total, Layout Kind)
    {
        FakeHardware::Reset();
        HostArena::Map();
        HostArena::Wipe();
        static Memory::Physical P;
        P = Memory::Physical();
        P.Init(&MapOf(Total, Kind));
        if (Kind == Layout::Fragmented)
            Fragment(P);
        FakeHardware::Reset();
        return P;
    }

    uint64_t TotalOf(const benchmark::State &State) { return State.range(0) * GiB; }
    Layout KindOf(const benchmark::State &State) { return State.range(1) ? Layout::Fragmented : Layout::Empty; }

    // Init logs its warnings every time. The log runs in full, the kernel's
    // formatter and driver included, to ports that keep nothing: what is
    // measured is the manager, not the fake device's records.
    void BM_Init(benchmark::State &State)
    {
        HostArena::Map();
        BootInfo &Info = MapOf(TotalOf(State), KindOf(State));
        Memory::Physical P;
        P.Init(&Info); // COM1 programmed once, before the ports go quiet
        FakeHardware::SetQuietPorts(true);
        for (auto _ : State)
        {
            P = Memory::Physical();
            P.Init(&Info);
            benchmark::DoNotOptimize(P.GetFreeMemory());
        }
        FakeHardware::Reset();
    }

    void ClearBits(Bitmap &B, uint64_t From, uint64_t To)
    {
        while (From < To && (From & 7) != 0)
            B.Set(From++, false);
        const uint64_t Bytes = (To - From) / 8;
        std::memset(B.Buffer + From / 8, 0, Bytes);
        From += Bytes * 8;
        while (From < To)
            B.Set(From++, false);
    }

    // The floor for Init: every bit of the same bitmap set with one fill,
    // then the whole pages of each Usable entry cleared; no counter, no
    // warning, no rule about the first MiB or the total.
    void BM_InitFillFloor(benchmark::State &State)
    {
        HostArena::Map();
        BootInfo &Info = MapOf(TotalOf(State), KindOf(State));
        const uint64_t Size = ((Info.Memory.Size >> 15) + 4095) & ~0xFFFULL;
        Bitmap B{Size, reinterpret_cast<uint8_t *>(HostArena::Start)};
        for (auto _ : State)
        {
            std::memset(B.Buffer, 0xFF, B.Size);
            for (uint64_t i = 0; i < Info.Memory.Entries; i++)
            {
                const auto &E = Info.Memory.Entry[i];
                if (E.Type != Usable)
                    continue;
                const uint64_t Base = reinterpret_cast<uint64_t>(E.BaseAddress);
                const uint64_t Bits = B.Size * 8;
                const uint64_t From = (Base + PAGE_SIZE - 1) / PAGE_SIZE, To = (Base + E.Length) / PAGE_SIZE;
                ClearBits(B, From < Bits ? From : Bits, To < Bits ? To : Bits);
            }
            benchmark::ClobberMemory();
        }
    }

    void BM_RequestFreePage(benchmark::State &State)
    {
        Memory::Physical &P = Prepared(TotalOf(State), KindOf(State));
        for (auto _ : State)
        {
            void *Page = P.RequestPage();
            benchmark::DoNotOptimize(Page);
            P.FreePage(Page);
        }
    }

    void BM_RequestFreePages(benchmark::State &State)
    {
        Memory::Physical &P = Prepared(TotalOf(State), KindOf(State));
        const uint64_t Count = State.range(2);
        for (auto _ : State)
        {
            void *Run = P.RequestPages(Count);
            benchmark::DoNotOptimize(Run);
            P.FreePages(Run, Count);
        }
    }
}

// Arguments: total GiB, fragmented (0/1)[, pages per run].
const std::vector<int64_t> Sizes = {1, 4, 64};
BENCHMARK(BM_Init)->ArgNames({"GiB", "frag"})->ArgsProduct({Sizes, {0, 1}})->Unit(benchmark::kMicrosecond)->Apply(Bench::Reported);
BENCHMARK(BM_InitFillFloor)->ArgNames({"GiB", "frag"})->ArgsProduct({Sizes, {0, 1}})->Unit(benchmark::kMicrosecond)->Apply(Bench::Reported);
BENCHMARK(BM_RequestFreePage)->ArgNames({"GiB", "frag"})->ArgsProduct({Sizes, {0, 1}})->Apply(Bench::Reported);
BENCHMARK(BM_RequestFreePages)->ArgNames({"GiB", "frag", "pages"})->ArgsProduct({Sizes, {0, 1}, {4, 16, 64}})->Apply(Bench::Reported);

int main(int argc, char **argv)
{
    std::vector<Bench::Comparison> Comparisons;
    for (int64_t GiB : Sizes)
        for (int Frag : {0, 1})
        {
            const std::string Args = "/GiB:" + std::to_string(GiB) + "/frag:" + std::to_string(Frag);
            Comparisons.push_back({"BM_Init" + Args, "BM_InitFillFloor" + Args});
        }
    return Bench::Main(argc, argv, Comparisons);
}

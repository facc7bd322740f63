// The heap back-ends side by side with the host's malloc and with the lock
// floor (the two lock-and-unlock rounds a liballoc-style pair must take):
// malloc+free pairs of fixed sizes on a warm heap (one small block held
// throughout, as the kernel's self-test holds four) and on an empty one, a
// mixed workload around a thousand live blocks (16 to 4096 bytes) and one
// around a hundred thousand (16 to 256 bytes). Every benchmark runs as
// repetitions in random interleaving; the summary gives min and median of
// the CPU time per operation and each comparison's ratio.
#include "Comparisons.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <FakeHardware.hpp>
#include <HostArena.hpp>
#include <Mortar.hpp>
#include <liballoc_1_1.hpp>
#include <lock.hpp>

namespace
{
    Mortar::AllocatorV1 *SegmentHeap()
    {
        static Mortar::AllocatorV1 *Heap = [] {
            FakeHardware::Reset();
            HostArena::StartKernelAllocator();
            HostArena::FreshKernelPageTable();
            HostArena::FreshHeapWindow();
            alignas(Mortar::AllocatorV1) static unsigned char Storage[sizeof(Mortar::AllocatorV1)];
            auto *Made = new (Storage) Mortar::AllocatorV1(reinterpret_cast<void *>(HostArena::HeapWindow), false, false);
            return Made;
        }();
        return Heap;
    }

    struct MortarHeap
    {
        static constexpr bool KeepsLiveSet = false;
        static void *Malloc(size_t Size) { return SegmentHeap()->Malloc(Size); }
        static void Free(void *Block) { SegmentHeap()->Free(Block); }
    };

    // A second segment heap, in the upper half of the window, for the 100k
    // live-block workload alone. First fit walks every live block before the
    // free end, so building that set costs tens of seconds: it is built once
    // and kept across repetitions, where it cannot slow the other benchmarks.
    struct MortarApart
    {
        static constexpr bool KeepsLiveSet = true;
        static Mortar::AllocatorV1 *Heap()
        {
            static Mortar::AllocatorV1 *Made = [] {
                SegmentHeap(); // the arena and the kernel table first
                alignas(Mortar::AllocatorV1) static unsigned char Storage[sizeof(Mortar::AllocatorV1)];
                return new (Storage) Mortar::AllocatorV1(
                    reinterpret_cast<void *>(HostArena::HeapWindow + HostArena::HeapWindowLength / 2), false, false);
            }();
            return Made;
        }
        static void *Malloc(size_t Size) { return Heap()->Malloc(Size); }
        static void Free(void *Block) { Heap()->Free(Block); }
    };

    struct LiballocKit
    {
        static constexpr bool KeepsLiveSet = false;
        static void *Malloc(size_t Size) { return kliballoc_malloc(Size); }
        static void Free(void *Block) { kliballoc_free(Block); }
    };

    struct HostMalloc
    {
        static constexpr bool KeepsLiveSet = false;
        static void *Malloc(size_t Size) { return std::malloc(Size); }
        static void Free(void *Block) { std::free(Block); }
    };

    // The one small block a warm heap holds. The benchmarks run interleaved,
    // so each one sets the state it measures: held for a warm heap, given
    // back for an empty one.
    template <typename Heap> void Warm(bool Held)
    {
        SegmentHeap(); // the arena behind both kernel heaps
        static void *Block = nullptr;
        if (Held && !Block)
            Block = Heap::Malloc(176);
        else if (!Held && Block)
        {
            Heap::Free(Block);
            Block = nullptr;
        }
    }

    // The locks a liballoc-style pair takes: one round in malloc, one in free.
    void LockFloor(benchmark::State &State)
    {
        static LockClass Lock;
        for (auto _ : State)
        {
            {
                SmartLock Hold(Lock);
                benchmark::ClobberMemory();
            }
            {
                SmartLock Hold(Lock);
                benchmark::ClobberMemory();
            }
        }
        State.SetItemsProcessed(State.iterations());
    }

    template <typename Heap, bool Held> void Pair(benchmark::State &State)
    {
        Warm<Heap>(Held);
        const size_t Size = static_cast<size_t>(State.range(0));
        // A warm pair finds room beside a live block of its own size: the
        // small warm block alone may sit in a run too full for a large one,
        // which then takes and returns a run on every pair.
        void *Neighbour = nullptr;
        if (Held)
        {
            void *Room = Heap::Malloc(Size);
            Neighbour = Heap::Malloc(Size);
            Heap::Free(Room);
        }
        for (auto _ : State)
        {
            void *Block = Heap::Malloc(Size);
            benchmark::DoNotOptimize(Block);
            Heap::Free(Block);
        }
        if (Neighbour)
            Heap::Free(Neighbour);
        State.SetItemsProcessed(State.iterations());
    }
    template <typename Heap> void WarmPair(benchmark::State &State) { Pair<Heap, true>(State); }
    template <typename Heap> void EmptyPair(benchmark::State &State) { Pair<Heap, false>(State); }

    // A fixed script, the same for every heap: the sizes of the first live
    // blocks, then which slot to replace and the size of its new block.
    struct Script
    {
        size_t Live;
        std::vector<size_t> Initial, Slot, Size;
        Script(size_t Live, size_t Steps, size_t Smallest, size_t Largest, uint64_t Start) : Live(Live)
        {
            std::mt19937_64 Random(Start);
            std::uniform_int_distribution<size_t> Sizes(Smallest, Largest), Slots(0, Live - 1);
            for (size_t i = 0; i < Live; i++)
                Initial.push_back(Sizes(Random));
            for (size_t i = 0; i < Steps; i++)
            {
                Slot.push_back(Slots(Random));
                Size.push_back(Sizes(Random));
            }
        }
    };

    // Each repetition builds its live set, replaces blocks by the script
    // and frees everything again, so the heap is as it was for whatever
    // runs next (a heap of its own keeps its set and goes on where it
    // stopped). Only the replacements are timed.
    template <typename Heap> void Workload(benchmark::State &State, const Script &S)
    {
        struct LiveSet
        {
            std::vector<void *> Blocks;
            size_t Step = 0;
        };
        static LiveSet Kept;
        LiveSet Fresh;
        LiveSet &Set = Heap::KeepsLiveSet ? Kept : Fresh;
        if (!Heap::KeepsLiveSet)
            Warm<Heap>(true);
        if (Set.Blocks.empty())
            for (size_t i = 0; i < S.Live; i++)
                Set.Blocks.push_back(Heap::Malloc(S.Initial[i]));
        for (auto _ : State)
        {
            const size_t Slot = S.Slot[Set.Step];
            Heap::Free(Set.Blocks[Slot]);
            Set.Blocks[Slot] = Heap::Malloc(S.Size[Set.Step]);
            benchmark::DoNotOptimize(Set.Blocks[Slot]);
            Set.Step = (Set.Step + 1) % S.Slot.size();
        }
        if (!Heap::KeepsLiveSet)
            for (void *Block : Set.Blocks)
                Heap::Free(Block);
        State.SetItemsProcessed(State.iterations());
    }

    template <typename Heap> void Mixed(benchmark::State &State)
    {
        static const Script S(1000, 1 << 16, 16, 4096, 0x4ea9be9c);
        Workload<Heap>(State, S);
    }

    template <typename Heap> void Live100k(benchmark::State &State)
    {
        static const Script S(100000, 1 << 16, 16, 256, 0x1d3f07a5);
        Workload<Heap>(State, S);
    }

    // Each heap's pairs against the lock floor and against the host's
    // malloc, and its workloads against the host's.
    std::vector<Bench::Comparison> Comparisons()
    {
        std::vector<Bench::Comparison> List;
        const char *Heaps[] = {"MortarHeap", "LiballocKit"};
        const char *Sizes[] = {"16", "128", "1024", "4096"};
        for (const char *Heap : Heaps)
            for (const char *Size : Sizes)
                List.push_back({std::string("WarmPair<") + Heap + ">/" + Size, "LockFloor"});
        for (const char *Heap : Heaps)
            for (const char *Size : Sizes)
                for (const char *Kind : {"WarmPair", "EmptyPair"})
                    List.push_back({std::string(Kind) + "<" + Heap + ">/" + Size,
                                    std::string(Kind) + "<HostMalloc>/" + Size});
        for (const char *Heap : Heaps)
            List.push_back({std::string("Mixed<") + Heap + ">", "Mixed<HostMalloc>"});
        List.push_back({"Live100k<MortarApart>/iterations:2000", "Live100k<HostMalloc>/iterations:1048576"});
        List.push_back({"Live100k<LiballocKit>/iterations:1048576", "Live100k<HostMalloc>/iterations:1048576"});
        return List;
    }
}

#define SIZES Arg(16)->Arg(128)->Arg(1024)->Arg(4096)
BENCHMARK(LockFloor)->Apply(Bench::Reported);
BENCHMARK_TEMPLATE(WarmPair, MortarHeap)->SIZES->Apply(Bench::Reported);
BENCHMARK_TEMPLATE(WarmPair, LiballocKit)->SIZES->Apply(Bench::Reported);
BENCHMARK_TEMPLATE(WarmPair, HostMalloc)->SIZES->Apply(Bench::Reported);
BENCHMARK_TEMPLATE(EmptyPair, MortarHeap)->SIZES->Apply(Bench::Reported);
BENCHMARK_TEMPLATE(EmptyPair, LiballocKit)->SIZES->Apply(Bench::Reported);
BENCHMARK_TEMPLATE(EmptyPair, HostMalloc)->SIZES->Apply(Bench::Reported);
BENCHMARK_TEMPLATE(Mixed, MortarHeap)->Apply(Bench::Reported);
BENCHMARK_TEMPLATE(Mixed, LiballocKit)->Apply(Bench::Reported);
BENCHMARK_TEMPLATE(Mixed, HostMalloc)->Apply(Bench::Reported);
// Fixed iterations: a repetition that builds its live set must not be run
// again and again while the library settles on a count. Each step of the
// segment heap's walks tens of thousands of blocks, hence its fewer steps.
BENCHMARK_TEMPLATE(Live100k, MortarApart)->Iterations(2000)->Apply(Bench::Reported);
BENCHMARK_TEMPLATE(Live100k, LiballocKit)->Iterations(1 << 20)->Apply(Bench::Reported);
BENCHMARK_TEMPLATE(Live100k, HostMalloc)->Iterations(1 << 20)->Apply(Bench::Reported);

// Fewer, longer repetitions than the default: the live-set workloads are
// slow to build.
int main(int argc, char **argv) { return Bench::Main(argc, argv, Comparisons(), {5, "0.1"}); }

// The heap back-ends side by side with the host's malloc: malloc+free pairs
// of fixed sizes, and a seeded mixed workload around a thousand live blocks.
// Every heap is warm: one small block stays allocated throughout, as the
// kernel's own self-test holds four.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include <FakeHardware.hpp>
#include <HostArena.hpp>
#include <Mortar.hpp>
#include <liballoc_1_1.hpp>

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
        static void *Malloc(size_t Size) { return SegmentHeap()->Malloc(Size); }
        static void Free(void *Block) { SegmentHeap()->Free(Block); }
    };

    struct LiballocKit
    {
        static void *Malloc(size_t Size) { return kliballoc_malloc(Size); }
        static void Free(void *Block) { kliballoc_free(Block); }
    };

    struct HostMalloc
    {
        static void *Malloc(size_t Size) { return std::malloc(Size); }
        static void Free(void *Block) { std::free(Block); }
    };

    // The arena behind both kernel heaps, and the block each heap holds.
    template <typename Heap> void WarmUp()
    {
        SegmentHeap();
        static void *Held = Heap::Malloc(176);
        benchmark::DoNotOptimize(Held);
    }

    template <typename Heap> void Pair(benchmark::State &State)
    {
        WarmUp<Heap>();
        const size_t Size = static_cast<size_t>(State.range(0));
        for (auto _ : State)
        {
            void *Block = Heap::Malloc(Size);
            benchmark::DoNotOptimize(Block);
            Heap::Free(Block);
        }
        State.SetItemsProcessed(State.iterations());
    }

    // A fixed script, the same for every heap: which slot to replace and the
    // size of its new block.
    struct Script
    {
        static constexpr size_t Live = 1000;
        static constexpr size_t Steps = 1 << 16;
        std::vector<size_t> Initial, Slot, Size;
        Script()
        {
            std::mt19937_64 Random(0x4ea9be9c);
            std::uniform_int_distribution<size_t> Sizes(16, 4096), Slots(0, Live - 1);
            for (size_t i = 0; i < Live; i++)
                Initial.push_back(Sizes(Random));
            for (size_t i = 0; i < Steps; i++)
            {
                Slot.push_back(Slots(Random));
                Size.push_back(Sizes(Random));
            }
        }
    };

    template <typename Heap> void Mixed(benchmark::State &State)
    {
        WarmUp<Heap>();
        static const Script S;
        std::vector<void *> Blocks(Script::Live);
        for (size_t i = 0; i < Script::Live; i++)
            Blocks[i] = Heap::Malloc(S.Initial[i]);
        size_t Step = 0;
        for (auto _ : State)
        {
            const size_t Slot = S.Slot[Step];
            Heap::Free(Blocks[Slot]);
            Blocks[Slot] = Heap::Malloc(S.Size[Step]);
            benchmark::DoNotOptimize(Blocks[Slot]);
            Step = (Step + 1) % Script::Steps;
        }
        for (void *Block : Blocks)
            Heap::Free(Block);
        State.SetItemsProcessed(State.iterations());
    }
}

BENCHMARK_TEMPLATE(Pair, MortarHeap)->Arg(16)->Arg(128)->Arg(1024)->Arg(4096);
BENCHMARK_TEMPLATE(Pair, LiballocKit)->Arg(16)->Arg(128)->Arg(1024)->Arg(4096);
BENCHMARK_TEMPLATE(Pair, HostMalloc)->Arg(16)->Arg(128)->Arg(1024)->Arg(4096);
BENCHMARK_TEMPLATE(Mixed, MortarHeap);
BENCHMARK_TEMPLATE(Mixed, LiballocKit);
BENCHMARK_TEMPLATE(Mixed, HostMalloc);

BENCHMARK_MAIN();

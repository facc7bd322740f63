// The memory self-test from outside: every call it makes into the page-frame
// manager, the heap and the allocation operators is seen on its way. The
// executable wraps the manager's four entry points and the heap's two at
// link time and replaces the process's allocation operators, so it is a
// process of its own. A call made on behalf of another (the segment heap
// taking pages for a malloc) is passed on unseen.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <kernel.hpp>

#include "../MemoryTestSupport.hpp"
#include "CaseNames.hpp"

using namespace MemoryTest;

namespace
{
    enum class Call
    {
        RequestPage,
        FreePage,
        RequestPages,
        FreePages,
        HeapMalloc,
        HeapFree,
        New,
        Delete,
        NewArray,
        DeleteArray
    };

    const char *Name(Call C)
    {
        static const char *const Names[] = {"RequestPage", "FreePage",   "RequestPages", "FreePages", "HeapMalloc",
                                            "HeapFree",    "new",        "delete",       "new[]",     "delete[]"};
        return Names[static_cast<int>(C)];
    }

    struct Seen
    {
        Call What;
        uint64_t Amount; // bytes or pages asked for; the sized delete's size; 0 where none is passed
        void *Address;   // the block handed out or handed back
    };

    bool Recording = false;
    int Depth = 0; // calls of the self-test's own that are under way
    std::vector<Seen> *Calls = nullptr;
    // Where a test breaks the heap: the block HeapMalloc would give, or
    // another; called for each self-test request with its size.
    std::function<void *(uint64_t, void *)> HeapFault;

    // Runs Forward as one of the self-test's calls when it is one (made at
    // depth 0 while recording); Record gets the call's result.
    template <typename Result, typename F, typename R> Result Seeing(F Forward, R Record)
    {
        const bool Own = Recording && Depth == 0;
        Depth++;
        struct Leave
        {
            ~Leave() { Depth--; }
        } Leaving;
        if constexpr (std::is_void_v<Result>)
        {
            Forward();
            if (Own)
                Record();
        }
        else
        {
            Result Value = Forward();
            if (Own)
                Record(Value);
            return Value;
        }
    }

    void Note(Call What, uint64_t Amount, void *Address) { Calls->push_back({What, Amount, Address}); }
}

EXTERNC void *__real__ZN6Memory8Physical11RequestPageEv(Memory::Physical *This);
EXTERNC void *__real__ZN6Memory8Physical12RequestPagesEm(Memory::Physical *This, uint64_t Count);
EXTERNC void __real__ZN6Memory8Physical8FreePageEPv(Memory::Physical *This, void *Address);
EXTERNC void __real__ZN6Memory8Physical9FreePagesEPvm(Memory::Physical *This, void *Address, uint64_t Count);
EXTERNC void *__real__Z10HeapMallocm(uint64_t Size);
EXTERNC void __real__Z8HeapFreePv(void *Address);

EXTERNC void *__wrap__ZN6Memory8Physical11RequestPageEv(Memory::Physical *This)
{
    return Seeing<void *>([&] { return __real__ZN6Memory8Physical11RequestPageEv(This); },
                          [&](void *Page) { Note(Call::RequestPage, 0, Page); });
}

EXTERNC void *__wrap__ZN6Memory8Physical12RequestPagesEm(Memory::Physical *This, uint64_t Count)
{
    return Seeing<void *>([&] { return __real__ZN6Memory8Physical12RequestPagesEm(This, Count); },
                          [&](void *Pages) { Note(Call::RequestPages, Count, Pages); });
}

EXTERNC void __wrap__ZN6Memory8Physical8FreePageEPv(Memory::Physical *This, void *Address)
{
    Seeing<void>([&] { __real__ZN6Memory8Physical8FreePageEPv(This, Address); },
                 [&] { Note(Call::FreePage, 0, Address); });
}

EXTERNC void __wrap__ZN6Memory8Physical9FreePagesEPvm(Memory::Physical *This, void *Address, uint64_t Count)
{
    Seeing<void>([&] { __real__ZN6Memory8Physical9FreePagesEPvm(This, Address, Count); },
                 [&] { Note(Call::FreePages, Count, Address); });
}

EXTERNC void *__wrap__Z10HeapMallocm(uint64_t Size)
{
    return Seeing<void *>(
        [&] {
            void *Block = __real__Z10HeapMallocm(Size);
            return HeapFault && Depth == 1 ? HeapFault(Size, Block) : Block;
        },
        [&](void *Block) { Note(Call::HeapMalloc, Size, Block); });
}

EXTERNC void __wrap__Z8HeapFreePv(void *Address)
{
    Seeing<void>([&] { __real__Z8HeapFreePv(Address); }, [&] { Note(Call::HeapFree, 0, Address); });
}

// The process's operators: the C library's heap, each call of the
// self-test's own noted. The kernel's operators are not linked here.
namespace
{
    void *Take(Call What, size_t Size)
    {
        void *Block = std::malloc(Size ? Size : 1);
        if (Block == nullptr)
            std::abort();
        if (Recording && Depth == 0)
            Note(What, Size, Block);
        return Block;
    }

    void Give(Call What, void *Block, size_t Size)
    {
        if (Recording && Depth == 0 && Block != nullptr)
            Note(What, Size, Block);
        std::free(Block);
    }
}

void *operator new(size_t Size) { return Take(Call::New, Size); }
void *operator new[](size_t Size) { return Take(Call::NewArray, Size); }
void operator delete(void *Block) noexcept { Give(Call::Delete, Block, 0); }
void operator delete(void *Block, size_t Size) noexcept { Give(Call::Delete, Block, Size); }
void operator delete[](void *Block) noexcept { Give(Call::DeleteArray, Block, 0); }
void operator delete[](void *Block, size_t Size) noexcept { Give(Call::DeleteArray, Block, Size); }

namespace
{
    // The self-test's table: per test, the probe and the churn.
    struct Churn
    {
        Call Take, Give;
        uint64_t From, To; // amounts From to To - 1, one each, or the same amount To - From times
        bool Counting;     // the amount is the loop's counter
        // Else the same amount each time: pages or bytes asked for, and what
        // the sized delete is told (0: the unsized one).
        uint64_t Amount, GiveAmount;
    };
    struct TestRow
    {
        const char *Name;
        bool PageProbe; // RequestPage(s)/FreePage(s) of the page tests; else HeapMalloc(4096)
        uint64_t ProbePages;
        Churn Loop;
    };
    const TestRow Table[] = {
        {"Single Page Request Test", true, 0, {Call::RequestPage, Call::FreePage, 0, 1024, false, 0, 0}},
        {"Multiple Page Request Test", true, 10, {Call::RequestPages, Call::FreePages, 0, 1024, false, 20, 20}},
        {"Multiple Fixed Malloc Test", false, 0, {Call::HeapMalloc, Call::HeapFree, 0, 1024, false, 65536, 0}},
        {"Multiple Dynamic Malloc Test", false, 0, {Call::HeapMalloc, Call::HeapFree, 0, 1024, true, 0, 0}},
        {"New/Delete Test", false, 0, {Call::New, Call::Delete, 0, 1024, false, 1, 1}},
        {"New/Delete Fixed Array Test", false, 0, {Call::NewArray, Call::DeleteArray, 0, 1024, false, 128, 0}},
        {"New/Delete Dynamic Array Test", false, 0, {Call::NewArray, Call::DeleteArray, 1, 1024, true, 0, 0}},
    };

    struct Expected
    {
        Call What;
        uint64_t Amount;
        bool SameAsTaken; // a give: the address the take before it got
    };

    std::vector<Expected> OnePass()
    {
        std::vector<Expected> Pass;
        for (const TestRow &Row : Table)
        {
            auto Probe = [&] {
                if (!Row.PageProbe)
                    Pass.insert(Pass.end(), {{Call::HeapMalloc, 4096, false}, {Call::HeapFree, 0, true}});
                else if (Row.ProbePages)
                    Pass.insert(Pass.end(), {{Call::RequestPages, Row.ProbePages, false}, {Call::FreePages, Row.ProbePages, true}});
                else
                    Pass.insert(Pass.end(), {{Call::RequestPage, 0, false}, {Call::FreePage, 0, true}});
            };
            Probe();
            for (uint64_t i = Row.Loop.From; i < Row.Loop.To; i++)
            {
                const uint64_t Amount = Row.Loop.Counting ? i : Row.Loop.Amount;
                const uint64_t GiveAmount = Row.Loop.Counting ? 0 : Row.Loop.GiveAmount;
                Pass.insert(Pass.end(), {{Row.Loop.Take, Amount, false}, {Row.Loop.Give, GiveAmount, true}});
            }
            Probe();
        }
        return Pass;
    }

    std::string Show(const Seen &S)
    {
        return std::string(Name(S.What)) + "(" + std::to_string(S.Amount) + ")";
    }

    class SelfTest : public ::testing::Test
    {
    protected:
        std::vector<Seen> Made;

        void SetUp() override
        {
            BootInfo *Info = FreshStartUp();
            HostArena::FreshHeapWindow();
            HostArena::FillMemoryMap(*Info, SmallMap);
            SetKernelCommandLine(*Info, "mortarv1");
            InitializeMemoryManagement(Info);
            FakeHardware::ClearSerialOutput();
            Calls = &Made;
        }

        void TearDown() override
        {
            Recording = false;
            HeapFault = nullptr;
            Calls = nullptr;
            FakeHardware::SetQuietPorts(false);
            KeepMortarV1Allocator();
        }

        // The whole self-test, or up to its failed check.
        bool Run()
        {
            try
            {
                do_mem_test();
                return true;
            }
            catch (const FakeHardware::Halted &)
            {
                return false;
            }
        }
    };
}

// The four held blocks, sixteen passes of the table, the held blocks freed;
// each give hands back what the take before it got. A changed churn count,
// request size, probe or order is a difference at a named call.
TEST_F(SelfTest, EachPassMakesTheTablesCallsInOrder)
{
    FakeHardware::SetQuietPorts(true); // the log's own storage stays out of the record
    Recording = true;
    ASSERT_TRUE(Run());
    Recording = false;

    std::vector<Expected> All = {{Call::HeapMalloc, 176, false}, {Call::HeapMalloc, 511, false},
                                 {Call::HeapMalloc, 1027, false}, {Call::HeapMalloc, 1569, false}};
    const std::vector<Expected> Pass = OnePass();
    for (int Repeat = 0; Repeat < 16; Repeat++)
        All.insert(All.end(), Pass.begin(), Pass.end());
    for (int i = 0; i < 4; i++)
        All.push_back({Call::HeapFree, 0, false});

    const size_t Shown = std::min(All.size(), Made.size());
    for (size_t i = 0; i < Shown; i++)
    {
        ASSERT_EQ(Show(Made[i]), Show({All[i].What, All[i].Amount, nullptr})) << "call " << i << " of " << All.size();
        if (All[i].SameAsTaken)
        {
            ASSERT_EQ(Made[i].Address, Made[i - 1].Address) << "call " << i << " gives back another block";
        }
    }
    EXPECT_EQ(Made.size(), All.size());
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(Made[Made.size() - 4 + i].Address, Made[i].Address) << "held block " << i;
}

struct NullProbeCase
{
    const char *Name;
    bool FirstNull, SecondNull;
};

void PrintTo(const NullProbeCase &C, std::ostream *Out)
{
    *Out << C.Name;
}

class SelfTestNullProbe : public SelfTest, public ::testing::WithParamInterface<NullProbeCase>
{
};

// A heap whose probes of the third test come back null as the case says.
// Only two null probes, which would compare equal, need a line of their
// own; one null probe is a mismatch like any other.
TEST_P(SelfTestNullProbe, FirstCheck)
{
    const NullProbeCase &C = GetParam();
    std::vector<void *> Given;
    HeapFault = [&](uint64_t Size, void *Block) -> void * {
        if (Size != 4096)
            return Block;
        const bool Null = Given.size() == 0 ? C.FirstNull : C.SecondNull;
        Given.push_back(Null ? nullptr : Block);
        return Given.back();
    };
    ASSERT_FALSE(Run());
    ASSERT_EQ(Given.size(), 2u);

    char Mismatch[96];
    std::snprintf(Mismatch, sizeof(Mismatch), "%#lx != %#lx (EXPECTED != ACTUAL)", reinterpret_cast<unsigned long>(Given[0]),
                  reinterpret_cast<unsigned long>(Given[1]));
    const std::string Failure = C.FirstNull && C.SecondNull ? "null probe" : Mismatch;
    const std::vector<LogLine> Lines = Log();
    ASSERT_GE(Lines.size(), 2u);
    EXPECT_EQ(Lines.back().Level, "ERROR");
    EXPECT_THAT(Lines.back().Message, ::testing::MatchesRegex("Kernel\\.cpp:[0-9]+: test failed: .*"));
    EXPECT_EQ(Lines.back().Message.substr(Lines.back().Message.find("test failed: ") + 13), Failure);
    EXPECT_EQ(Lines[Lines.size() - 2].Message.rfind(" Result:\t\t1-[", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, SelfTestNullProbe,
                         ::testing::Values(NullProbeCase{"BothNull", true, true}, NullProbeCase{"SecondNull", false, true},
                                           NullProbeCase{"FirstNull", true, false}),
                         NamedCase());

/*
 * Exercises the C++ runtime's entry points on the host: exit-time destructor registration,
 * static-local guards, and the exception stubs. The tests call the functions under their host_
 * names, look at the global destructor table directly, and read the log from the fake serial port.
 * Destructors given to the runtime append to one shared list, so both the order of calls and the
 * object passed can be compared. The fixture empties that list, the table and the fake hardware
 * before each test. Checking the log also clears it, so each check covers only the calls made
 * since the last clear.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "LogRecords.hpp"

// After every system header: the runtime under its host names.
#include <HostRuntimeNames.hpp>
#include <abi.hpp>

EXTERNC void *__dso_handle;

namespace
{
    using LogRecords::LogLine;
    using LogRecords::Ptr;

    // The log must hold exactly these Fixme lines, each from the named entry
    // point of the runtime unit.
    void ExpectFixmeLines(const std::vector<std::pair<std::string, std::string>> &Expected)
    {
        // Raw serial lines are counted before the parsed records, so stray output fails as well as
        // a missing record. Both counts must match before the loop indexes the two lists together.
        // A failed assertion here leaves only this helper, and the log is then not cleared.
        ASSERT_EQ(FakeHardware::SerialLines().size(), Expected.size()) << FakeHardware::SerialOutput();
        std::vector<LogLine> Lines = LogRecords::Log();
        ASSERT_EQ(Lines.size(), Expected.size()) << FakeHardware::SerialOutput();
        for (size_t i = 0; i < Lines.size(); i++)
        {
            const LogLine &L = Lines[i];
            EXPECT_EQ(L.Level, "FIXME") << L.Message;
            EXPECT_EQ(L.File, "lib/cxxabi.cpp") << L.Message;
            // On the host the entry points carry the host_ prefix.
            EXPECT_EQ(L.Function, "host_" + Expected[i].first) << L.Message;
            EXPECT_EQ(L.Message, Expected[i].second);
        }
        FakeHardware::ClearSerialOutput();
    }

    // Each destructor records itself and the object it was given: "A(a)".
    std::vector<std::string> Calls;
    // Only the addresses of these objects matter; nothing reads their contents.
    char ObjectA, ObjectB, ObjectC;
    std::string NameOf(void *Object)
    {
        // Any other address gives "?", so a destructor that receives the wrong object shows up in
        // the recorded text instead of passing unnoticed.
        return Object == &ObjectA ? "a" : Object == &ObjectB ? "b" : Object == &ObjectC ? "c" : "?";
    }
    void DestroyA(void *Object) { Calls.push_back("A(" + NameOf(Object) + ")"); }
    void DestroyB(void *Object) { Calls.push_back("B(" + NameOf(Object) + ")"); }
    void DestroyC(void *Object) { Calls.push_back("C(" + NameOf(Object) + ")"); }
}

class CxxabiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FakeHardware::Reset();
        // The table and its count are globals that outlive a test. Entries left by an earlier test
        // would otherwise shift the indexes checked here and run in a later finalize.
        std::fill_n(host___atexit_funcs, ATEXIT_MAX_FUNCS, atexit_func_entry_t{});
        host___atexit_func_count = 0;
        Calls.clear();
    }

    void Register(void (*F)(void *), void *Object)
    {
        // Registration writes a log line of its own. It is dropped afterwards so that a test can
        // go on to list only the lines of the finalize calls it is about.
        ASSERT_EQ(host___cxa_atexit(F, Object, &host___dso_handle), 0);
        FakeHardware::ClearSerialOutput();
    }
};

TEST_F(CxxabiTest, RegistrationFillsEntriesInOrderAndLogs)
{
    EXPECT_EQ(host___cxa_atexit(DestroyA, &ObjectA, &host___dso_handle), 0);
    EXPECT_EQ(host___cxa_atexit(nullptr, &ObjectB, nullptr), 0); // a null destructor is stored too
    EXPECT_EQ(host___atexit_func_count, 2u);
    // Entries are filled from index 0 upward, and each keeps the function, the object and the
    // handle exactly as passed, nulls included.
    EXPECT_EQ(host___atexit_funcs[0].destructor_func, DestroyA);
    EXPECT_EQ(host___atexit_funcs[0].obj_ptr, &ObjectA);
    EXPECT_EQ(host___atexit_funcs[0].dso_handle, &host___dso_handle);
    EXPECT_EQ(host___atexit_funcs[1].destructor_func, nullptr);
    EXPECT_EQ(host___atexit_funcs[1].obj_ptr, &ObjectB);
    ExpectFixmeLines({
        {"__cxa_atexit", "__cxa_atexit( " + Ptr(reinterpret_cast<void *>(DestroyA)) + " " + Ptr(&ObjectA) + " " +
                             Ptr(&host___dso_handle) + " ) triggered."},
        {"__cxa_atexit", "__cxa_atexit( (nil) " + Ptr(&ObjectB) + " (nil) ) triggered."},
    });
}

TEST_F(CxxabiTest, The129thRegistrationIsRefusedButLogged)
{
    // Each registration gets its own address, so an entry can be traced to the call that made it.
    // Indexes 0 to 127 fill the table, and index 128 belongs to the call that must be refused.
    static char Objects[129];
    for (int i = 0; i < 128; i++)
        ASSERT_EQ(host___cxa_atexit(DestroyA, &Objects[i], nullptr), 0) << "registration " << i + 1;
    EXPECT_EQ(host___atexit_func_count, 128u);
    EXPECT_EQ(host___atexit_funcs[127].obj_ptr, &Objects[127]);
    FakeHardware::ClearSerialOutput();

    // A copy of the full table, taken before the refused call. That call uses DestroyB and a new
    // object, so an overwrite of any slot would differ from the copy.
    std::vector<atexit_func_entry_t> Before(host___atexit_funcs, host___atexit_funcs + ATEXIT_MAX_FUNCS);
    EXPECT_EQ(host___cxa_atexit(DestroyB, &Objects[128], nullptr), -1);
    EXPECT_EQ(host___atexit_func_count, 128u);
    for (uarch_t i = 0; i < ATEXIT_MAX_FUNCS; i++)
    {
        EXPECT_EQ(host___atexit_funcs[i].destructor_func, Before[i].destructor_func) << i;
        EXPECT_EQ(host___atexit_funcs[i].obj_ptr, Before[i].obj_ptr) << i;
        EXPECT_EQ(host___atexit_funcs[i].dso_handle, Before[i].dso_handle) << i;
    }
    // The line is expected even though the call returned -1: logging does not depend on whether
    // there was room.
    ExpectFixmeLines({{"__cxa_atexit", "__cxa_atexit( " + Ptr(reinterpret_cast<void *>(DestroyB)) + " " +
                                           Ptr(&Objects[128]) + " (nil) ) triggered."}});
}

TEST_F(CxxabiTest, FinalizeOfAnEmptyTableOnlyLogs)
{
    host___cxa_finalize(nullptr);
    EXPECT_TRUE(Calls.empty());
    ExpectFixmeLines({{"__cxa_finalize", "__cxa_finalize( (nil) ) triggered."}});
}

TEST_F(CxxabiTest, FinalizeAllRunsLatestFirstAndOnlyOnce)
{
    Register(DestroyA, &ObjectA);
    Register(nullptr, &ObjectB); // skipped, not called
    Register(DestroyB, &ObjectB);
    Register(DestroyC, &ObjectC);
    // A null argument selects every entry. Registered as A, null, B, C, they run as C, B, A, with
    // the null one passed over.
    host___cxa_finalize(nullptr);
    EXPECT_EQ(Calls, (std::vector<std::string>{"C(c)", "B(b)", "A(a)"}));
    // A second call must not destroy the same objects again.
    Calls.clear();
    host___cxa_finalize(nullptr);
    EXPECT_TRUE(Calls.empty());
    // The count still covers all four slots, the null one included, so the second finalize must
    // recognise entries that have already run by something other than the count.
    EXPECT_EQ(host___atexit_func_count, 4u) << "the count never goes down";
    ExpectFixmeLines({{"__cxa_finalize", "__cxa_finalize( (nil) ) triggered."},
                      {"__cxa_finalize", "__cxa_finalize( (nil) ) triggered."}});
}

TEST_F(CxxabiTest, FinalizeOfOneDestructorRunsItsEntriesOnce)
{
    Register(DestroyA, &ObjectA);
    Register(DestroyB, &ObjectB);
    Register(DestroyA, &ObjectC);
    // A non-null argument selects entries by their destructor function. DestroyA sits in slots 0
    // and 2, so slot 2 runs first with ObjectC, then slot 0 with ObjectA, and slot 1 is left
    // alone.
    host___cxa_finalize(reinterpret_cast<void *>(DestroyA));
    EXPECT_EQ(Calls, (std::vector<std::string>{"A(c)", "A(a)"})) << "the later entry first";
    // An entry that has run has its function cleared, which is why repeating the same call below
    // does nothing.
    EXPECT_EQ(host___atexit_funcs[0].destructor_func, nullptr);
    EXPECT_EQ(host___atexit_funcs[2].destructor_func, nullptr);

    Calls.clear();
    host___cxa_finalize(reinterpret_cast<void *>(DestroyA));
    EXPECT_TRUE(Calls.empty());
    // The entry for DestroyB survived both selective calls, and it is the only one left for a
    // finalize of everything.
    host___cxa_finalize(nullptr);
    EXPECT_EQ(Calls, (std::vector<std::string>{"B(b)"}));
    ExpectFixmeLines({
        {"__cxa_finalize", "__cxa_finalize( " + Ptr(reinterpret_cast<void *>(DestroyA)) + " ) triggered."},
        {"__cxa_finalize", "__cxa_finalize( " + Ptr(reinterpret_cast<void *>(DestroyA)) + " ) triggered."},
        {"__cxa_finalize", "__cxa_finalize( (nil) ) triggered."},
    });
}

TEST_F(CxxabiTest, FinalizeComparesWithTheDestructorNotTheHandle)
{
    // The handle is deliberately the address of another destructor. If finalize matched on the
    // handle, passing DestroyB would run this entry; it must stay until DestroyA is passed.
    ASSERT_EQ(host___cxa_atexit(DestroyA, &ObjectA, reinterpret_cast<void *>(DestroyB)), 0);
    host___cxa_finalize(reinterpret_cast<void *>(DestroyB));
    EXPECT_TRUE(Calls.empty());
    host___cxa_finalize(reinterpret_cast<void *>(DestroyA));
    EXPECT_EQ(Calls, (std::vector<std::string>{"A(a)"}));
}

TEST_F(CxxabiTest, GuardsUseTheirFirstByteOnly)
{
    struct Case
    {
        __guard Initial;
        int Acquire;
    };
    // Acquire returns 1 when the caller has to run the initialiser and 0 when that is already
    // done. For 0x100 the low byte is 0, so the answer is 1; for 0x7f01 the low byte is 1, so it
    // is 0.
    const Case Cases[] = {
        {0, 1},
        {1, 0},
        {0x100, 1},    // only the first byte says "initialised"
        {0x7f01, 0},
    };
    for (const Case &C : Cases)
    {
        __guard G = C.Initial;
        EXPECT_EQ(host___cxa_guard_acquire(&G), C.Acquire) << std::hex << C.Initial;
        host___cxa_guard_abort(&G);
        EXPECT_EQ(G, C.Initial) << "abort changed the guard";
        host___cxa_guard_release(&G);
        // The upper bytes must survive: 0x100 becomes 0x101, while 0x7f01 stays as it is.
        EXPECT_EQ(G, (C.Initial & ~0xffll) | 1) << "release sets the first byte to 1 and nothing else";
        EXPECT_EQ(host___cxa_guard_acquire(&G), 0);
    }

    __guard G = 0;
    // The loop above logged lines for each of its cases; without this clear they would be counted
    // with the three calls below.
    FakeHardware::ClearSerialOutput();
    host___cxa_guard_acquire(&G);
    host___cxa_guard_release(&G);
    host___cxa_guard_abort(&G);
    ExpectFixmeLines({
        {"__cxa_guard_acquire", "__cxa_guard_acquire( " + Ptr(&G) + " ) triggered."},
        {"__cxa_guard_release", "__cxa_guard_release( " + Ptr(&G) + " ) triggered."},
        {"__cxa_guard_abort", "__cxa_guard_abort( " + Ptr(&G) + " ) triggered."},
    });
}

TEST_F(CxxabiTest, PersonalityReturnsNoReasonForAnyArguments)
{
    host__Unwind_Exception Exception{};
    // Any address will do for the context, as the test expects it to be logged and nothing more.
    auto *Context = reinterpret_cast<host__Unwind_Context *>(&ObjectA);
    EXPECT_EQ(host___gxx_personality_v0(1, 2, 0x474E5543432B2B00ull, &Exception, Context), _URC_NO_REASON);
    EXPECT_EQ(host___gxx_personality_v0(0, 0, 0, nullptr, nullptr), _URC_NO_REASON);
    EXPECT_EQ(host___gxx_personality_v0(-1, -1, ~0ull, nullptr, nullptr), _URC_NO_REASON);
    // The first argument is logged as a decimal number and the other four in pointer form. So 2
    // appears with sixteen hex digits, 0 as (nil), and -1 as all f digits.
    ExpectFixmeLines({
        {"__gxx_personality_v0", "__gxx_personality_v0( 1 0x0000000000000002 0x474e5543432b2b00 " + Ptr(&Exception) +
                                     " " + Ptr(Context) + " ) triggered."},
        {"__gxx_personality_v0", "__gxx_personality_v0( 0 (nil) (nil) (nil) (nil) ) triggered."},
        {"__gxx_personality_v0",
         "__gxx_personality_v0( -1 0xffffffffffffffff 0xffffffffffffffff (nil) (nil) ) triggered."},
    });
}

TEST_F(CxxabiTest, ExceptionStubsLogAndComeBack)
{
    int Object = 0;
    // Each call is kept with the line it must log. The lambdas capture Object by reference, so the
    // address they pass is the one written into the expected message.
    struct Case
    {
        std::function<void()> Call;
        std::string Function, Message;
    };
    const Case Cases[] = {
        {[&] { EXPECT_EQ(host___cxa_allocate_exception(16), nullptr); }, "__cxa_allocate_exception",
         "__cxa_allocate_exception( 16 ) triggered."},
        {[&] { host___cxa_free_exception(&Object); }, "__cxa_free_exception",
         "__cxa_free_exception( " + Ptr(&Object) + " ) triggered."},
        {[&] { host___cxa_rethrow(); }, "__cxa_rethrow", "__cxa_rethrow() triggered."},
        {[&] { EXPECT_EQ(host___cxa_begin_catch(&Object), nullptr); }, "__cxa_begin_catch",
         "__cxa_begin_catch( " + Ptr(&Object) + " ) triggered."},
        {[&] { host___cxa_end_catch(); }, "__cxa_end_catch", "__cxa_end_catch() triggered."},
        {[&] { host___cxa_pure_virtual(); }, "__cxa_pure_virtual", "__cxa_pure_virtual() triggered."},
        {[&] { host___cxa_throw_bad_array_new_length(); }, "__cxa_throw_bad_array_new_length",
         "__cxa_throw_bad_array_new_length() triggered."},
    };
    for (const Case &C : Cases)
    {
        // A halt would surface here as an exception from the fake hardware, so this also catches a
        // stub that stops the machine.
        EXPECT_NO_THROW(C.Call()) << C.Function << " must come back";
        EXPECT_EQ(FakeHardware::HaltCount(), 0u) << C.Function;
        ExpectFixmeLines({{C.Function, C.Message}});
    }
}

TEST_F(CxxabiTest, ThrowAndResumeHaltAfterTheirLine)
{
    int Object = 0;
    _Unwind_Exception Exception{};
    // The fake halt throws in place of stopping, which lets the test read the line that was logged
    // before it.
    EXPECT_THROW(host___cxa_throw(&Object, nullptr, DestroyA), FakeHardware::Halted);
    ExpectFixmeLines({{"__cxa_throw", "__cxa_throw( " + Ptr(&Object) + " (nil) " +
                                          Ptr(reinterpret_cast<void *>(DestroyA)) + " ) triggered."}});
    EXPECT_THROW(host__Unwind_Resume(&Exception), FakeHardware::Halted);
    ExpectFixmeLines({{"_Unwind_Resume", "_Unwind_Resume( " + Ptr(&Exception) + " ) triggered."}});
    // Clearing the serial output leaves the halt count alone, so it adds up over both calls.
    EXPECT_EQ(FakeHardware::HaltCount(), 2u);
    EXPECT_TRUE(Calls.empty()) << "a throw runs no destructor";
}

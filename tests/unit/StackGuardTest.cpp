#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogRecords.hpp"

// After every system header: the stack guard under its host names.
#include <HostRuntimeNames.hpp>
#include <stackguard.hpp>
#include <types.hpp>

EXTERNC uintptr_t __stack_chk_guard;
EXTERNC uintptr_t __stack_chk_guard_init(void);
EXTERNC void __stack_chk_fail(void);
EXTERNC void __chk_fail(void);

class StackGuardTest : public ::testing::Test
{
protected:
    void SetUp() override { FakeHardware::Reset(); }
};

TEST_F(StackGuardTest, FailuresLogOneLineAndHalt)
{
    struct Case
    {
        void (*Handler)();
        std::string Function, Message;
    };
    const Case Cases[] = {
        {host___stack_chk_fail, "host___stack_chk_fail", "Stack smashing detected!"},
        {host___chk_fail, "host___chk_fail", "Buffer overflow detected!"},
    };
    for (const Case &C : Cases)
    {
        FakeHardware::Reset();
        EXPECT_THROW(C.Handler(), FakeHardware::Halted);
        EXPECT_EQ(FakeHardware::HaltCount(), 1u);
        ASSERT_EQ(FakeHardware::SerialLines().size(), 1u) << FakeHardware::SerialOutput();
        std::vector<LogRecords::LogLine> Lines = LogRecords::Log();
        ASSERT_EQ(Lines.size(), 1u) << FakeHardware::SerialOutput();
        EXPECT_EQ(Lines[0].Level, "ERROR");
        // The host compiles the unit through a wrapper, so its path may lead
        // there by way of tests/host/../../.
        EXPECT_EQ(Lines[0].File, "core/StackGuard.cpp");
        EXPECT_EQ(Lines[0].Function, C.Function);
        EXPECT_EQ(Lines[0].Message, C.Message);
        EXPECT_EQ(FakeHardware::SerialOutput().back(), '\n');
    }
}

TEST_F(StackGuardTest, ConstructorSetsZeroGuard)
{
    // The host process does walk its constructor table (the kernel never
    // does), so here the renamed guard holds the start value.
    EXPECT_NE(host___stack_chk_guard_init(), 0u);
    EXPECT_EQ(host___stack_chk_guard, host___stack_chk_guard_init());
}

// The hand-off's first step: a zero guard gets the start value; one that
// has a value keeps it (on the host the constructor has already run).
TEST_F(StackGuardTest, StartStepSetsOnlyZeroGuard)
{
    const uintptr_t Saved = host___stack_chk_guard;
    host___stack_chk_guard = 0;
    stack_guard_start();
    const uintptr_t Started = host___stack_chk_guard;
    host___stack_chk_guard = 0x1234;
    stack_guard_start();
    const uintptr_t Kept = host___stack_chk_guard;
    host___stack_chk_guard = Saved;
    EXPECT_EQ(Started, 0x2D4B1A5C6E8F9031u);
    EXPECT_EQ(Kept, 0x1234u);
}

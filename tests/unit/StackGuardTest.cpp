#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <FakeHardware.hpp>

// After every system header: the stack guard under its host names.
#include <HostRuntimeNames.hpp>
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

TEST_F(StackGuardTest, FailureHandlersLogOneErrorLineAndHaltForGood)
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
        std::vector<std::string> Lines = FakeHardware::SerialLines();
        ASSERT_EQ(Lines.size(), 1u) << FakeHardware::SerialOutput();
        // The host compiles the unit through a wrapper, so its path may lead
        // there by way of tests/host/../../.
        EXPECT_EQ(Lines[0].substr(0, 6), "ERROR|") << Lines[0];
        const std::string Site = "core/StackGuard.cpp->" + C.Function + ":";
        EXPECT_NE(Lines[0].find(Site), std::string::npos) << Lines[0];
        const std::string Suffix = ": " + C.Message;
        ASSERT_GE(Lines[0].size(), Suffix.size());
        EXPECT_EQ(Lines[0].substr(Lines[0].size() - Suffix.size()), Suffix) << Lines[0];
        EXPECT_EQ(FakeHardware::SerialOutput().back(), '\n');
    }
}

TEST_F(StackGuardTest, TheConstructorSetsAZeroGuardToTheStartValue)
{
    // The host process does walk its constructor table (the kernel never
    // does), so here the renamed guard holds the start value.
    EXPECT_NE(host___stack_chk_guard_init(), 0u);
    EXPECT_EQ(host___stack_chk_guard, host___stack_chk_guard_init());
}

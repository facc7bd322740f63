/*
 * Checks the interrupt switch, pause and halt of the CPU code against fake hardware, reset before
 * each test.
 */
#include <gtest/gtest.h>

#include <FakeHardware.hpp>
#include <cpu.hpp>

class CpuTest : public ::testing::Test
{
protected:
    void SetUp() override { FakeHardware::Reset(); }
};

TEST_F(CpuTest, CheckFollowsDisableAndEnable)
{
    EXPECT_TRUE(CPU::Interrupts(CPU::Enable));
    EXPECT_TRUE(CPU::Interrupts(CPU::Check));
    EXPECT_TRUE(CPU::Interrupts(CPU::Disable));
    EXPECT_FALSE(CPU::Interrupts(CPU::Check));
    EXPECT_TRUE(CPU::Interrupts(CPU::Enable));
    EXPECT_TRUE(CPU::Interrupts(CPU::Check));
}

TEST_F(CpuTest, UnknownTypeChangesNothingAndReturnsFalse)
{
    for (bool Enabled : {false, true})
    {
        FakeHardware::SetInterruptsEnabled(Enabled);
        // The value 3 must be refused without touching the flag; trying both states shows that
        // neither is forced.
        EXPECT_FALSE(CPU::Interrupts(static_cast<CPU::InterruptsType>(3)));
        EXPECT_EQ(CPU::Interrupts(CPU::Check), Enabled);
    }
}

TEST_F(CpuTest, HaltAndPauseReachTheSeam)
{
    CPU::Pause();
    EXPECT_EQ(FakeHardware::PauseCount(), 1u);
    // The fake halt throws, which hands control back to the test.
    EXPECT_THROW(CPU::Halt(), FakeHardware::Halted);
    EXPECT_EQ(FakeHardware::HaltCount(), 1u);
}

/*
 * Exercises a spinning lock and its scope-bound holder, first on one thread and then on two. The
 * single-threaded cases check the stored byte, the return values and the release on each way out
 * of a scope. The threaded ones check that a waiter stays out until the release and that a shared
 * counter loses no update. The fake hardware's pause count shows whether an attempt had to wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <FakeHardware.hpp>
#include <lock.hpp>

namespace
{
    // Copies the first byte of the object, so a test can check the stored value itself and not
    // just what IsHeld reports.
    uint8_t RawByte(const LockClass &Lock)
    {
        uint8_t Byte;
        std::memcpy(&Byte, &Lock, 1);
        return Byte;
    }

    // Waits (for at most a few seconds) until Condition holds.
    template <typename F> bool Eventually(F Condition)
    {
        auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!Condition())
        {
            // Tested after Condition has failed, so a condition that already holds returns true
            // without regard to the clock.
            if (std::chrono::steady_clock::now() > Deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    }
}

class LockTest : public ::testing::Test
{
protected:
    void SetUp() override { FakeHardware::Reset(); }
};

TEST_F(LockTest, ZeroFilledByteIsAFreeLock)
{
    LockClass Lock;
    // Overwrites whatever the constructor stored, so the result rests on the zero byte alone.
    std::memset(static_cast<void *>(&Lock), 0, sizeof Lock);
    EXPECT_EQ(Lock.Lock(), 0);
    EXPECT_EQ(RawByte(Lock), 1);
    EXPECT_EQ(FakeHardware::PauseCount(), 0u) << "the first attempt is made without a pause";
    EXPECT_EQ(Lock.Unlock(), 0);
    EXPECT_EQ(RawByte(Lock), 0);
}

TEST_F(LockTest, LockAndUnlockOfAFreeLock)
{
    LockClass Lock;
    EXPECT_FALSE(Lock.IsHeld());
    EXPECT_EQ(Lock.Lock(), 0);
    EXPECT_TRUE(Lock.IsHeld());
    EXPECT_EQ(Lock.Unlock(), 0);
    EXPECT_FALSE(Lock.IsHeld());
    // Unlocking a free lock leaves it free and usable.
    EXPECT_EQ(Lock.Unlock(), 0);
    EXPECT_FALSE(Lock.IsHeld());
    EXPECT_EQ(Lock.Lock(), 0);
    EXPECT_TRUE(Lock.IsHeld());
    EXPECT_EQ(FakeHardware::PauseCount(), 0u);
}

TEST_F(LockTest, SmartLockReleasesOnEveryWayOut)
{
    LockClass Lock;
    auto EarlyReturn = [&](bool Early) {
        SmartLock Holder(Lock);
        EXPECT_TRUE(Lock.IsHeld());
        if (Early)
            return 1;
        return 2;
    };
    EXPECT_EQ(EarlyReturn(true), 1);
    EXPECT_FALSE(Lock.IsHeld());
    EXPECT_EQ(EarlyReturn(false), 2);
    EXPECT_FALSE(Lock.IsHeld());

    auto Throwing = [&] {
        SmartLock Holder(Lock);
        EXPECT_TRUE(Lock.IsHeld());
        throw std::runtime_error("leave the scope");
    };
    EXPECT_THROW(Throwing(), std::runtime_error);
    EXPECT_FALSE(Lock.IsHeld());
}

TEST_F(LockTest, AWaiterPausesUntilTheHolderReleases)
{
    LockClass Lock;
    Lock.Lock();
    std::atomic<bool> Acquired = false;
    std::thread Waiter([&] {
        SmartLock Holder(Lock);
        Acquired = true;
    });
    // The waiter spins with PAUSE between its attempts and does not get in.
    EXPECT_TRUE(Eventually([] { return FakeHardware::PauseCount() >= 3; }));
    EXPECT_FALSE(Acquired);
    Lock.Unlock();
    EXPECT_TRUE(Eventually([&] { return Acquired.load(); }));
    // Acquired is set while Holder still owns the lock, so IsHeld is sure to be false only after
    // the join.
    Waiter.join();
    EXPECT_FALSE(Lock.IsHeld());
}

TEST_F(LockTest, TwoThreadsKeepASharedCounterExact)
{
    LockClass Lock;
    uint64_t Counter = 0; // deliberately not atomic: only the lock protects it
    std::atomic<int> Inside = 0;
    std::atomic<bool> Overlap = false;
    constexpr int Rounds = 20000;
    auto Work = [&] {
        for (int i = 0; i < Rounds; i++)
        {
            SmartLock Holder(Lock);
            // fetch_add returns the earlier value: 0 for a thread that is alone, 1 if the other is
            // still inside.
            if (Inside.fetch_add(1) != 0)
                Overlap = true;
            uint64_t Seen = Counter;
            if (i % 64 == 0)
                std::this_thread::yield(); // widen the window for the other thread
            // If both threads had read 7, both would store 8 and one round would be lost from the
            // expected 40000.
            Counter = Seen + 1;
            // Must come before Holder is destroyed: after the release, the other thread could
            // enter, read 1 and report a false overlap.
            Inside.fetch_sub(1);
        }
    };
    std::thread A(Work), B(Work);
    A.join();
    B.join();
    EXPECT_EQ(Counter, 2u * Rounds);
    EXPECT_FALSE(Overlap) << "both threads held the lock at once";
    EXPECT_FALSE(Lock.IsHeld());
}

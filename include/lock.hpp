#pragma once
// A one-byte spin lock and its scoped holder. Zero-filled storage is an
// unlocked lock, so global locks work although no constructor runs.
#include <cpu.hpp>
#include <types.hpp>

class LockClass
{
private:
    bool IsLocked = false;

public:
    int Lock()
    {
        bool Expected = false;
        while (!__atomic_compare_exchange_n(&IsLocked, &Expected, true, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        {
            Expected = false;
            CPU::Pause();
        }
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        return 0;
    }

    int Unlock()
    {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        // An exchange rather than a plain store: a locked instruction, as on acquire.
        (void)__atomic_exchange_n(&IsLocked, false, __ATOMIC_SEQ_CST);
        return 0;
    }

    // For diagnostics and tests only; the answer may be stale at once.
    bool IsHeld() const { return __atomic_load_n(&IsLocked, __ATOMIC_SEQ_CST); }
};

static_assert(sizeof(LockClass) == 1, "the lock is one byte");

// Holds a lock from construction to the end of the enclosing scope, on
// every way out of it.
class SmartLock
{
private:
    LockClass *LockPointer = nullptr;

public:
    explicit SmartLock(LockClass &Lock)
    {
        LockPointer = &Lock;
        Lock.Lock();
    }
    ~SmartLock() { LockPointer->Unlock(); }

    SmartLock(const SmartLock &) = delete;
    SmartLock &operator=(const SmartLock &) = delete;
};

// An image that breaks the rules the image check enforces, so the check can
// be seen to catch them: vector and x87 code, a function without a canary,
// a guard in initialised data, an entry that is not kernel_entry, a
// test-only hook, a new whose delete follows at once, which the compiler
// removes with it, a request of a revision the kernel does not speak, and a
// base-revision tag asking for another revision, where no bootloader could
// answer it.
#include <types.hpp>

EXTERNC uintptr_t __stack_chk_guard;
uintptr_t __stack_chk_guard = 0x1234;

EXTERNC void start_here()
{
    asm volatile(".byte 0x66, 0x0f, 0xef, 0xc0"); // pxor %xmm0, %xmm0
    asm volatile(".byte 0xd9, 0xe8");             // fld1
    for (;;)
        asm volatile("hlt");
}

EXTERNC __attribute__((no_stack_protector, noinline)) int unguarded(int Value) { return Value * 3; }

// The module request's identifier with revision 1, out of the writable data.
EXTERNC const uint64_t ModuleRequest[6] = {0xc7b1dd30df4c8b88, 0x0a82e883a194f07b, 0x3e7e279702be32af,
                                           0xca1c4f3bd1280cee, 1, 0};

// Revision 1, in read-only data.
EXTERNC const uint64_t BaseRevision[3] = {0xf9562b2d5c95a6c8, 0x6a7b384944536bdc, 1};

namespace Liballoc
{
    __attribute__((noinline)) void ResetForTesting() { asm volatile(""); }
}

void *operator new(size_t Size) { return reinterpret_cast<void *>(Size); }
void operator delete(void *) noexcept {}
void operator delete(void *, size_t) noexcept {}

struct Empty
{
    Empty() {}
    ~Empty() {}
};

EXTERNC __attribute__((noinline)) void churn()
{
    for (int i = 0; i < 16; i++)
        delete new Empty();
}

EXTERNC [[noreturn]] void kernel_entry()
{
    unguarded(1);
    Liballoc::ResetForTesting();
    asm volatile("" : : "r"(ModuleRequest), "r"(BaseRevision));
    churn();
    start_here();
    for (;;)
        ;
}

EXTERNC __attribute__((noreturn)) void __stack_chk_fail()
{
    for (;;)
        ;
}

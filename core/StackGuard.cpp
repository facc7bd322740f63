// The stack protector's guard and failure handlers. No static constructor
// runs in this kernel, so the guard keeps its zero fill for the whole run.
#include <debug.hpp>
#include <io.hpp>
#include <types.hpp>

EXTERNC uintptr_t __stack_chk_guard;
__attribute__((weak)) uintptr_t __stack_chk_guard = 0;

EXTERNC __attribute__((weak)) uintptr_t __stack_chk_guard_init(void)
{
    return 0x2D4B1A5C6E8F9031;
}

// The first entry of the static-constructor table (the lowest priority
// number sorts first); never called, since nothing walks the table. Built
// without the protector: it would change the guard under its own canary.
static void __attribute__((constructor(101), no_stack_protector)) __construct_stk_chk_guard()
{
    if (__stack_chk_guard == 0)
        __stack_chk_guard = __stack_chk_guard_init();
}

// The handlers go straight to the seam's HLT rather than through CPU::Halt:
// once a frame is known to be corrupt, depend on as little as possible.
EXTERNC __attribute__((weak, noreturn, no_stack_protector)) void __stack_chk_fail(void)
{
    KLogPlain(DebugLevelError, "Stack smashing detected!");
    for (;;)
        Instructions::Hlt();
}

EXTERNC __attribute__((weak, noreturn, no_stack_protector)) void __chk_fail(void)
{
    KLogPlain(DebugLevelError, "Buffer overflow detected!");
    for (;;)
        Instructions::Hlt();
}

// The stack protector's guard and failure handlers. No static constructor
// runs in this kernel: the hand-off sets the guard as its very first step,
// so that no canary is ever 0 and an overrun of zero bytes is caught too.
#include <stackguard.hpp>

#include <debug.hpp>
#include <io.hpp>
#include <types.hpp>

EXTERNC uintptr_t __stack_chk_guard;
__attribute__((weak)) uintptr_t __stack_chk_guard = 0;

EXTERNC __attribute__((weak)) uintptr_t __stack_chk_guard_init(void)
{
    return 0x2D4B1A5C6E8F9031;
}

// Built without the protector: it changes the guard under its own canary.
EXTERNC __attribute__((no_stack_protector)) void stack_guard_start(void)
{
    if (__stack_chk_guard == 0)
        __stack_chk_guard = __stack_chk_guard_init();
}

// The first entry of the static-constructor table (the lowest priority
// number sorts first); never called in the kernel, since nothing walks the
// table.
static void __attribute__((constructor(101), no_stack_protector)) __construct_stk_chk_guard() { stack_guard_start(); }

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

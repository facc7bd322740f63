// Placeholder until the kernel entry lands.
#include <types.hpp>
#include <cpu.hpp>

EXTERNC __attribute__((noreturn)) void kernel_entry(void *)
{
    for (;;)
        CPU::Halt();
}

// The kernel's side of the instruction seam: one instruction per function,
// and the exception entry, which has to be assembly. Those on hot paths are
// inline in io.hpp.
#include <cpu.hpp>
#include <io.hpp>

namespace Instructions
{
    void Hlt() { asm volatile("hlt"); }
    void Cli() { asm volatile("cli" ::: "memory"); }
    void Sti() { asm volatile("sti" ::: "memory"); }

    uint64_t ReadFlags()
    {
        uint64_t Flags;
        asm volatile("pushfq\n\tpopq %0" : "=r"(Flags));
        return Flags;
    }

    void WriteCR3(uint64_t Value) { asm volatile("movq %0, %%cr3" : : "r"(Value) : "memory"); }

#define READ_CONTROL_REGISTER(N)                                                                                     \
    uint64_t ReadCR##N()                                                                                             \
    {                                                                                                                \
        uint64_t Value;                                                                                              \
        asm volatile("movq %%cr" #N ", %0" : "=r"(Value));                                                           \
        return Value;                                                                                                \
    }
    READ_CONTROL_REGISTER(0)
    READ_CONTROL_REGISTER(2)
    READ_CONTROL_REGISTER(3)
    READ_CONTROL_REGISTER(4)
#undef READ_CONTROL_REGISTER

    DescriptorTableRegister StoreGdt()
    {
        DescriptorTableRegister Register;
        asm volatile("sgdt %0" : "=m"(Register));
        return Register;
    }
    void LoadGdt(const DescriptorTableRegister &Register) { asm volatile("lgdt %0" : : "m"(Register) : "memory"); }
    void LoadIdt(const DescriptorTableRegister &Register) { asm volatile("lidt %0" : : "m"(Register) : "memory"); }
    void LoadTaskRegister(uint16_t Selector) { asm volatile("ltr %0" : : "r"(Selector) : "memory"); }
}

// The stubs push a 0 where the CPU pushes no error code, then the vector, so
// every frame has one shape; the common part pushes the registers in the
// order CPU::ExceptionFrame lists them, last first. The block has a size but
// no function type: it is named in backtraces, yet it is no C++ function.
static_assert(__builtin_offsetof(CPU::ExceptionFrame, Vector) == 15 * 8, "the stubs push 15 registers");
asm(R"(
    .pushsection .text.exception_entry, "ax"
    .balign 16
    .global exception_entry
exception_entry:
    .macro exception_stub vector
    .balign 16
exception_stub_\vector:
    .if (\vector == 8) || ((\vector >= 10) && (\vector <= 14)) || (\vector == 17) || (\vector == 21) || (\vector == 29) || (\vector == 30)
    .else
    pushq $0
    .endif
    pushq $\vector
    jmp exception_entry_common
    .endm
    .irp vector, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    exception_stub \vector
    .endr
exception_entry_common:
    cld
    pushq %rax
    pushq %rbx
    pushq %rcx
    pushq %rdx
    pushq %rsi
    pushq %rdi
    pushq %rbp
    pushq %r8
    pushq %r9
    pushq %r10
    pushq %r11
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, %rdi
    andq $-16, %rsp
    call exception_dispatch
    ud2
    .size exception_entry, . - exception_entry
    .popsection

    .pushsection .rodata.exception_entry, "a"
    .balign 8
    .global exception_entry_table
exception_entry_table:
    .irp vector, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    .quad exception_stub_\vector
    .endr
    .popsection
)");

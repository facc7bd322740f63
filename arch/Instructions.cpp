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
    void WriteCR4(uint64_t Value) { asm volatile("movq %0, %%cr4" : : "r"(Value) : "memory"); }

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

    void LoadGdt(const DescriptorTableRegister &Register) { asm volatile("lgdt %0" : : "m"(Register) : "memory"); }
    void LoadSegments(uint16_t CodeSelector, uint16_t DataSelector)
    {
        asm volatile("pushq %q0\n\t"
                     "leaq 1f(%%rip), %%rax\n\t"
                     "pushq %%rax\n\t"
                     "lretq\n"
                     "1:\n\t"
                     "movw %w1, %%ds\n\t"
                     "movw %w1, %%es\n\t"
                     "movw %w1, %%ss"
                     :
                     : "r"(static_cast<uint64_t>(CodeSelector)), "r"(static_cast<uint64_t>(DataSelector))
                     : "rax", "memory");
    }
    void LoadIdt(const DescriptorTableRegister &Register) { asm volatile("lidt %0" : : "m"(Register) : "memory"); }
    void LoadTaskRegister(uint16_t Selector) { asm volatile("ltr %0" : : "r"(Selector) : "memory"); }
}

// The bootloader's way in. Before any call, off the bootloader's stack,
// which has no guard page below it, onto the entry stack, which has one;
// init_limine fills the boot record there. It finds what the bootloader
// gave it, a null frame pointer and a null return address, where the
// report's backtrace stops. Like the exception entry, a block with a size
// but no function type.
asm(R"(
    .pushsection .text.limine_entry, "ax"
    .global limine_entry
limine_entry:
    movq entry_stack_top(%rip), %rsp
    xorl %ebp, %ebp
    pushq $0
    jmp init_limine
    .size limine_entry, . - limine_entry
    .popsection
)");

#define CPU_VECTOR_LIST_TEXT_OF(...) #__VA_ARGS__
#define CPU_VECTOR_LIST_TEXT(List) CPU_VECTOR_LIST_TEXT_OF(List)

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
    .set exception_has_code, 0
    .irp code, )" CPU_VECTOR_LIST_TEXT(CPU_ERROR_CODE_VECTORS) R"(
    .if \vector == \code
    .set exception_has_code, 1
    .endif
    .endr
    .if exception_has_code == 0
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

// The two ways in. Both save the registers, the flags and the word at [rsp]
// before anything can change them, then run the probe on the loader's stack.
// Plain assembly, not naked functions: the stack protector would put its
// canary store in front of a naked body and clobber rax and the stack.
#include <Entry.hpp>

// Filled by the assembly below through fixed byte offsets: sixteen registers from 0 to 120, the
// flags at 128, the word at [rsp] at 136 and the path at 144. The struct's layout must keep to
// them. A global can be reached relative to rip, so no register has to be given up to address it.
EntryState probe_entry_state;

// The order matters. Plain moves leave the flags alone, and rax is stored first so that it can
// then carry the flags and the stack word. rsp is stored before pushfq moves it; the pop moves it
// back, so (%rsp) is again the loader's word. Only then may and and xor change flags. An rsp of
// 0x7fe8 becomes 0x7fe0 before the call. The zero rbp ends the frame chain, and the halt loop
// catches a return from probe_main.
#define PROBE_SAVE_STATE(path)                                                  \
    "mov %rax, probe_entry_state+0(%rip)\n"                                     \
    "mov %rbx, probe_entry_state+8(%rip)\n"                                     \
    "mov %rcx, probe_entry_state+16(%rip)\n"                                    \
    "mov %rdx, probe_entry_state+24(%rip)\n"                                    \
    "mov %rsi, probe_entry_state+32(%rip)\n"                                    \
    "mov %rdi, probe_entry_state+40(%rip)\n"                                    \
    "mov %rbp, probe_entry_state+48(%rip)\n"                                    \
    "mov %rsp, probe_entry_state+56(%rip)\n"                                    \
    "mov %r8, probe_entry_state+64(%rip)\n"                                     \
    "mov %r9, probe_entry_state+72(%rip)\n"                                     \
    "mov %r10, probe_entry_state+80(%rip)\n"                                    \
    "mov %r11, probe_entry_state+88(%rip)\n"                                    \
    "mov %r12, probe_entry_state+96(%rip)\n"                                    \
    "mov %r13, probe_entry_state+104(%rip)\n"                                   \
    "mov %r14, probe_entry_state+112(%rip)\n"                                   \
    "mov %r15, probe_entry_state+120(%rip)\n"                                   \
    "pushfq\n"                                                                  \
    "pop %rax\n"                                                                \
    "mov %rax, probe_entry_state+128(%rip)\n"                                   \
    "mov (%rsp), %rax\n"                                                        \
    "mov %rax, probe_entry_state+136(%rip)\n"                                   \
    "movq $" #path ", probe_entry_state+144(%rip)\n"                            \
    /* Whatever the loader's alignment, compiled code gets the ABI's. */        \
    "and $-16, %rsp\n"                                                          \
    "xor %ebp, %ebp\n"                                                          \
    "call probe_main\n"                                                         \
    "1: cli\n"                                                                  \
    "hlt\n"                                                                     \
    "jmp 1b\n"

// Names .text itself, since top-level assembly cannot count on the current section.
#define PROBE_FUNCTION(name) ".text\n.global " #name "\n.type " #name ", @function\n" #name ":\n"

asm(PROBE_FUNCTION(probe_request_entry) PROBE_SAVE_STATE(1));

// The linker script names kernel_entry as the ELF entry; a loader that
// ignores the entry-point request arrives here.
asm(PROBE_FUNCTION(kernel_entry) PROBE_SAVE_STATE(2));

// Calls the function in rdi with the next three arguments moved down one place, and returns a mask
// of what it failed to preserve; its own result is dropped. Bits 1 to 32 stand for rbx, rbp and
// r12 to r15, 64 for rsp, 128 for a direction flag left set: a callee that spoils r12 and leaves
// that flag set gives 4 + 128 = 132. Six pushes and the 8 bytes align the stack for the call. rsp
// is put back before pushfq and the pops use it.
asm(PROBE_FUNCTION(probe_checked_call) R"(
        push %rbx
        push %rbp
        push %r12
        push %r13
        push %r14
        push %r15
        sub $8, %rsp
        mov %rsp, probe_checked_call_rsp(%rip)
        mov %rdi, %rax
        mov %rsi, %rdi
        mov %rdx, %rsi
        mov %rcx, %rdx
        movabs $0x1111111111111111, %rbx
        movabs $0x2222222222222222, %rbp
        movabs $0x3333333333333333, %r12
        movabs $0x4444444444444444, %r13
        movabs $0x5555555555555555, %r14
        movabs $0x6666666666666666, %r15
        call *%rax
        xor %edx, %edx
        movabs $0x1111111111111111, %rcx
        cmp %rcx, %rbx
        je 1f
        or $1, %edx
    1:  movabs $0x2222222222222222, %rcx
        cmp %rcx, %rbp
        je 1f
        or $2, %edx
    1:  movabs $0x3333333333333333, %rcx
        cmp %rcx, %r12
        je 1f
        or $4, %edx
    1:  movabs $0x4444444444444444, %rcx
        cmp %rcx, %r13
        je 1f
        or $8, %edx
    1:  movabs $0x5555555555555555, %rcx
        cmp %rcx, %r14
        je 1f
        or $16, %edx
    1:  movabs $0x6666666666666666, %rcx
        cmp %rcx, %r15
        je 1f
        or $32, %edx
    1:  cmp probe_checked_call_rsp(%rip), %rsp
        je 1f
        or $64, %edx
        mov probe_checked_call_rsp(%rip), %rsp
    1:  pushfq
        pop %rcx
        test $0x400, %ecx
        jz 1f
        or $128, %edx
        cld
    1:  mov %rdx, %rax
        add $8, %rsp
        pop %r15
        pop %r14
        pop %r13
        pop %r12
        pop %rbp
        pop %rbx
        ret
)");

// Kept in memory because after the call no register can be relied on to find the stack. There is
// one slot, so checked calls must not nest.
extern "C" uint64_t probe_checked_call_rsp;
uint64_t probe_checked_call_rsp;

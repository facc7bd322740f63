/* The way out of the loader, under either firmware: the jump into the
   kernel and the GDT it is entered with. */
#include "Selectors.h"

/* void loader_enter_kernel(uint64_t EntryCr3, DescriptorTableRegister *Gdtr, uint64_t StackPointer, uint64_t Entry,
                            uint16_t HandedGdtLimit, uint64_t Cr3)
   EntryCr3 holds the kernel's tables and, where those have no identity
   map, the loader's own, so that this code can move to its direct-map
   alias before the kernel's tables alone are loaded; Gdtr is a direct-map
   address. StackPointer already points at the pushed return address 0.
   The segment registers are loaded from the whole GDT; the kernel finds it
   with the limit HandedGdtLimit (shorter only when an option asks for it). */
    .text
    .global loader_enter_kernel
loader_enter_kernel:
    cli
    mov %rdi, %cr3
    lea 3f(%rip), %rax
    movabs $LOADER_DIRECT_MAP_OFFSET, %rdi
    add %rdi, %rax
    jmp *%rax
3:  lgdt (%rsi)
    pushq $GDT_CODE64_SELECTOR
    lea 4f(%rip), %rax
    pushq %rax
    lretq
4:  mov $GDT_DATA64_SELECTOR, %eax
    mov %eax, %ds
    mov %eax, %es
    mov %eax, %ss
    mov %eax, %fs
    mov %eax, %gs
    mov %rdx, %rsp
    mov %r9, %cr3
    mov %r8w, (%rsi)
    lgdt (%rsi)
    push %rcx                       /* consumed by the ret below */
    xor %eax, %eax
    xor %ebx, %ebx
    xor %ecx, %ecx
    xor %edx, %edx
    xor %esi, %esi
    xor %edi, %edi
    xor %ebp, %ebp
    xor %r8d, %r8d
    xor %r9d, %r9d
    xor %r10d, %r10d
    xor %r11d, %r11d
    xor %r12d, %r12d
    xor %r13d, %r13d
    xor %r14d, %r14d
    xor %r15d, %r15d
    cld
    ret

    .section .rodata
    .balign 16
/* The order and the words the kernel is promised (boot/gdt.h). */
    .global loader_gdt
loader_gdt:
    .quad GDT_NULL_DESCRIPTOR
    .quad GDT_CODE16_DESCRIPTOR
    .quad GDT_DATA16_DESCRIPTOR
    .quad GDT_CODE32_DESCRIPTOR
    .quad GDT_DATA32_DESCRIPTOR
    .quad GDT_CODE64_DESCRIPTOR
    .quad GDT_DATA64_DESCRIPTOR
loader_gdt_end:
    .if loader_gdt_end - loader_gdt != GDT_PROTOCOL_SIZE
    .error "GDT_PROTOCOL_SIZE is not the GDT's size"
    .endif

    .section .note.GNU-stack, "", @progbits

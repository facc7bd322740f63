/* The way out of the loader, under either firmware: the jump into the
   kernel and the GDT it is entered with. */
#include "Selectors.h"

/* void loader_enter_kernel(uint64_t Cr3, DescriptorTableRegister *Gdtr, uint64_t StackPointer, uint64_t Entry,
                            uint16_t HandedGdtLimit)
   StackPointer already points at the pushed return address 0. The segment
   registers are loaded from the whole GDT; the kernel finds it with the
   limit HandedGdtLimit (shorter only when an option asks for it). */
    .text
    .global loader_enter_kernel
loader_enter_kernel:
    cli
    mov %rdi, %cr3
    lgdt (%rsi)
    pushq $CODE64_SELECTOR
    lea 4f(%rip), %rax
    pushq %rax
    lretq
4:  mov $DATA64_SELECTOR, %eax
    mov %eax, %ds
    mov %eax, %es
    mov %eax, %ss
    mov %eax, %fs
    mov %eax, %gs
    mov %r8w, (%rsi)
    lgdt (%rsi)
    mov %rdx, %rsp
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
/* null, 16-bit code, 16-bit data, 32-bit code, 32-bit data, 64-bit code,
   64-bit data: the order the kernel is promised. The 64-bit pair carries
   limit 0 and no granularity or size bits, as a Limine 4.x bootloader's
   does; long mode ignores them. */
    .global loader_gdt
loader_gdt:
    .quad 0
    .quad 0x00009A000000FFFF
    .quad 0x000092000000FFFF
    .quad 0x00CF9A000000FFFF
    .quad 0x00CF92000000FFFF
    .quad 0x00209A0000000000
    .quad 0x0000920000000000
loader_gdt_end:
    .if loader_gdt_end - loader_gdt != LOADER_GDT_SIZE
    .error "LOADER_GDT_SIZE is not the GDT's size"
    .endif

    .section .note.GNU-stack, "", @progbits

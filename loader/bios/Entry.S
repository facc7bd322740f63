/* The loader's way in under multiboot: the header and the climb from 32-bit
   protected mode into long mode, and the real-mode call into the BIOS. The
   way out (Handover.S) is shared with the UEFI build. Everything else is
   C++. */

#include "RealMode.hpp"
#include "Selectors.h"

#define MULTIBOOT_MAGIC 0x1BADB002
/* page-aligned modules, memory information, address fields */
#define MULTIBOOT_FLAGS 0x00010003

#define CR0_PE (1 << 0)
#define CR0_WP (1 << 16)
#define CR0_PG (1 << 31)
#define CR4_PAE (1 << 5)
#define MSR_EFER 0xC0000080
#define EFER_LME (1 << 8)

/* From 32-bit protected mode into long mode on the boot tables; a far jump
   to a 64-bit selector must follow. */
.macro ENTER_LONG_MODE
    mov $boot_pml4, %eax
    mov %eax, %cr3
    mov %cr4, %eax
    or $CR4_PAE, %eax
    mov %eax, %cr4
    mov $MSR_EFER, %ecx
    rdmsr
    or $EFER_LME, %eax
    wrmsr
    mov %cr0, %eax
    or $(CR0_PE | CR0_WP | CR0_PG), %eax
    mov %eax, %cr0
.endm

    .section .multiboot, "a"
    .balign 4
multiboot_header:
    .long MULTIBOOT_MAGIC
    .long MULTIBOOT_FLAGS
    .long -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)
    .long multiboot_header
    .long _loader_start
    .long _loader_load_end
    .long _loader_bss_end
    .long loader_start32

    .section .text.entry32, "ax"
    .code32
    .global loader_start32
loader_start32:
    cli
    cld
    mov %eax, %ebp                  /* multiboot magic */
    mov %ebx, %esi                  /* multiboot information record */

    mov $_loader_bss_start, %edi
    mov $_loader_bss_end, %ecx
    sub %edi, %ecx
    xor %eax, %eax
    rep stosb

    mov $loader_stack_top, %esp

    /* Identity map of the first 4 GiB with 2 MiB pages: enough for the
       loader itself, the firmware tables and everything it hands out; a
       module placed above 4 GiB has its GiBs added (Loader.cpp). */
    mov $boot_pdpt, %eax
    or $3, %eax
    mov %eax, boot_pml4

    xor %ecx, %ecx
1:  mov %ecx, %eax
    shl $12, %eax
    add $boot_pd, %eax
    or $3, %eax
    mov %eax, boot_pdpt(,%ecx,8)
    inc %ecx
    cmp $4, %ecx
    jb 1b

    xor %ecx, %ecx
2:  mov %ecx, %eax
    shl $21, %eax
    or $0x83, %eax                  /* present, writable, 2 MiB */
    mov %eax, boot_pd(,%ecx,8)
    inc %ecx
    cmp $2048, %ecx
    jb 2b

    ENTER_LONG_MODE

    /* The trampoline's own, where it was linked: the copy is made later,
       and neither is ever written. */
    lgdt rm_gdtr
    ljmp $GDT_CODE64_SELECTOR, $loader_start64

    .code64
loader_start64:
    mov $GDT_DATA64_SELECTOR, %eax
    mov %eax, %ds
    mov %eax, %es
    mov %eax, %ss
    mov %eax, %fs
    mov %eax, %gs
    mov %ebp, %edi                  /* zero-extends */
    mov %esi, %esi
    call loader_main
3:  cli
    hlt
    jmp 3b

    .text
/* void loader_real_mode_call(uint32_t Vector, RealModeRegisters *Registers)
   Runs "int Vector" in real mode with the registers given, and stores them
   back as the firmware left them. The way down and up runs in the copy of
   the trampoline below 64 KiB (loader_real_mode_start), identity mapped. */
#define RM(label) (LOADER_REAL_MODE_BASE + (label) - loader_real_mode_start)
#define REGISTERS_SIZE 32
    .global loader_real_mode_call
loader_real_mode_call:
    push %rbx
    push %rbp
    push %r12
    push %r13
    push %r14
    push %r15
    pushfq
    cli
    mov %rsi, %r12
    movb %dil, RM(rm_vector)
    mov $RM(rm_registers), %edi
    mov $REGISTERS_SIZE, %ecx
    cld
    rep movsb
    mov %rsp, RM(rm_saved_rsp)
    sidt RM(rm_saved_idtr)
    pushq $GDT_CODE32_SELECTOR
    pushq $RM(rm_leave_long_mode)
    lretq

    .section .rodata
    .balign 16
    .global loader_real_mode_start, loader_real_mode_end
loader_real_mode_start:
    .code32
rm_leave_long_mode:
    mov $GDT_DATA32_SELECTOR, %eax
    mov %eax, %ds
    mov %eax, %es
    mov %eax, %ss
    mov %cr0, %eax
    and $~CR0_PG, %eax
    mov %eax, %cr0
    mov $MSR_EFER, %ecx
    rdmsr
    and $~EFER_LME, %eax
    wrmsr
    ljmp $GDT_CODE16_SELECTOR, $RM(rm_protected16)

    .code16
rm_protected16:
    /* 64 KiB limits in every segment cache before real mode */
    mov $GDT_DATA16_SELECTOR, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %fs
    mov %ax, %gs
    mov %ax, %ss
    mov %cr0, %eax
    and $~CR0_PE, %eax
    mov %eax, %cr0
    ljmp $0, $RM(rm_real)
rm_real:
    xor %ax, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %fs
    mov %ax, %gs
    mov %ax, %ss
    mov $LOADER_REAL_MODE_STACK_TOP, %esp
    lidt RM(rm_real_idtr)
    mov RM(rm_registers) + 0, %eax
    mov RM(rm_registers) + 4, %ebx
    mov RM(rm_registers) + 8, %ecx
    mov RM(rm_registers) + 12, %edx
    mov RM(rm_registers) + 16, %esi
    mov RM(rm_registers) + 20, %edi
    mov RM(rm_registers) + 26, %es
    mov RM(rm_registers) + 24, %ds
    .byte 0xCD                      /* int imm8, the vector patched in */
rm_vector:
    .byte 0
    cli
    mov %eax, %cs:RM(rm_registers) + 0
    mov %ebx, %cs:RM(rm_registers) + 4
    mov %ecx, %cs:RM(rm_registers) + 8
    mov %edx, %cs:RM(rm_registers) + 12
    mov %esi, %cs:RM(rm_registers) + 16
    mov %edi, %cs:RM(rm_registers) + 20
    mov %ds, %cs:RM(rm_registers) + 24
    mov %es, %cs:RM(rm_registers) + 26
    pushfl
    popl %eax
    mov %eax, %cs:RM(rm_registers) + 28
    xor %ax, %ax
    mov %ax, %ds
    /* the firmware may have loaded a GDT of its own */
    lgdtl RM(rm_gdtr)
    mov %cr0, %eax
    or $CR0_PE, %eax
    mov %eax, %cr0
    ljmpl $GDT_CODE32_SELECTOR, $RM(rm_protected32)

    .code32
rm_protected32:
    mov $GDT_DATA32_SELECTOR, %eax
    mov %eax, %ds
    mov %eax, %es
    mov %eax, %ss
    ENTER_LONG_MODE
    ljmp $GDT_CODE64_SELECTOR, $RM(rm_long_mode)

    .code64
rm_long_mode:
    mov $GDT_DATA64_SELECTOR, %eax
    mov %eax, %ds
    mov %eax, %es
    mov %eax, %ss
    mov %eax, %fs
    mov %eax, %gs
    mov RM(rm_saved_rsp), %rsp
    lidt RM(rm_saved_idtr)
    mov $RM(rm_registers), %esi
    mov %r12, %rdi
    mov $REGISTERS_SIZE, %ecx
    cld
    rep movsb
    popfq
    pop %r15
    pop %r14
    pop %r13
    pop %r12
    pop %rbp
    pop %rbx
    ret

    .balign 8
rm_saved_rsp:
    .quad 0
rm_saved_idtr:
    .word 0
    .quad 0
rm_real_idtr:                       /* the interrupt vector table at 0 */
    .word 0x3FF
    .long 0
rm_gdtr:
    .word GDT_PROTOCOL_SIZE - 1
    .long loader_gdt
    .balign 4
rm_registers:
    .skip REGISTERS_SIZE
loader_real_mode_end:

    .bss
    .balign 4096
    .global boot_pdpt
boot_pml4:
    .skip 4096
boot_pdpt:
    .skip 4096
boot_pd:
    .skip 4 * 4096
    .balign 16
loader_stack:
    .skip 65536
loader_stack_top:

    .section .note.GNU-stack, "", @progbits

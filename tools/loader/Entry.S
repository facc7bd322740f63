/* The loader's way in under multiboot: the header and the climb from 32-bit
   protected mode into long mode. The way out (Handover.S) is shared with the
   UEFI build. Everything else is C++. */

#define MULTIBOOT_MAGIC 0x1BADB002
/* page-aligned modules, memory information, address fields */
#define MULTIBOOT_FLAGS 0x00010003

#include "Selectors.h"

#define CR0_PE (1 << 0)
#define CR0_WP (1 << 16)
#define CR0_PG (1 << 31)
#define CR4_PAE (1 << 5)
#define MSR_EFER 0xC0000080
#define EFER_LME (1 << 8)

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
       loader itself, the firmware tables and everything it hands out. */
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

    lgdt boot_gdtr
    ljmp $CODE64_SELECTOR, $loader_start64

    .code64
loader_start64:
    mov $DATA64_SELECTOR, %eax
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

    .section .rodata
    .balign 8
boot_gdtr:
    .word LOADER_GDT_SIZE - 1
    .long loader_gdt

    .bss
    .balign 4096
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

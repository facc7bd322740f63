/* Image layout: code, writable data, read-only data, zero-filled data, each
   page-aligned and in a segment of its own permissions. The zero-filled data
   ends with the stacks, each in a segment of its own above a guard page. */
ENTRY(kernel_entry)

PHDRS
{
    text   PT_LOAD FLAGS(5);   /* R+X */
    data   PT_LOAD FLAGS(6);   /* RW  */
    rodata PT_LOAD FLAGS(4);   /* R   */
    bss    PT_LOAD FLAGS(6);   /* RW  */
    startup_stack       PT_LOAD FLAGS(6);
    entry_stack         PT_LOAD FLAGS(6);
    double_fault_stack  PT_LOAD FLAGS(6);
    nmi_stack           PT_LOAD FLAGS(6);
    machine_check_stack PT_LOAD FLAGS(6);
    stack_fault_stack   PT_LOAD FLAGS(6);
}

SECTIONS
{
    . = 0xffffffff80000000;
    _kernel_start = .;

    .text : {
        /* The hot path first, from the page-aligned start: the fewest
           pages for the code that runs for nearly all of the boot. */
        *(.text.hot .text.hot.*)
        *(.text .text.*)
    } :text

    . = ALIGN(4096);
    _kernel_text_end = .;

    .data : {
        /* The boot protocol's requests: nothing reads them before the
           bootloader writes them, so they must be kept explicitly. */
        KEEP(*(.requests))
        *(.data .data.*)
        *(.data.rel.ro .data.rel.ro.*)
        *(.got .got.plt)
    } :data

    /* The static-constructor table. Nothing walks it. */
    .init_array : {
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*) SORT_BY_INIT_PRIORITY(.ctors.*)))
        KEEP(*(.init_array .ctors))
    } :data

    . = ALIGN(4096);
    _kernel_data_end = .;

    .rodata : {
        *(.rodata .rodata.*)
    } :rodata

    .gcc_except_table : {
        *(.gcc_except_table .gcc_except_table.*)
    } :rodata

    . = ALIGN(4096);
    _kernel_rodata_end = .;

    .bss : {
        *(.bss .bss.*)
        *(COMMON)
        /* At least 16 bytes of nothing below the first guard page, as every
           stack's top 16 are below the next one: a word there changes only
           when something ran past a guard. */
        . += 16;
        . = ALIGN(4096);
    } :bss

    /* The stacks. A bootloader maps whole segments, so a guard page is a gap
       between two: no segment covers it, and the kernel's own table leaves
       it out as well (arch/amd64/ImageLayout.cpp names each stack). A
       stack's top lies 16 bytes below the end of its storage. */
    . = ALIGN(4096);
    _startup_stack_guard = .;
    . += 4096;
    .startup_stack (NOLOAD) : {
        _startup_stack_bottom = .;
        . += 16K;
        _startup_stack_top = . - 16;
    } :startup_stack

    _entry_stack_guard = .;
    . += 4096;
    .entry_stack (NOLOAD) : {
        _entry_stack_bottom = .;
        . += 64K;
        _entry_stack_top = . - 16;
    } :entry_stack

    _double_fault_stack_guard = .;
    . += 4096;
    .double_fault_stack (NOLOAD) : {
        _double_fault_stack_bottom = .;
        . += 16K;
        _double_fault_stack_top = . - 16;
    } :double_fault_stack

    _nmi_stack_guard = .;
    . += 4096;
    .nmi_stack (NOLOAD) : {
        _nmi_stack_bottom = .;
        . += 16K;
        _nmi_stack_top = . - 16;
    } :nmi_stack

    _machine_check_stack_guard = .;
    . += 4096;
    .machine_check_stack (NOLOAD) : {
        _machine_check_stack_bottom = .;
        . += 16K;
        _machine_check_stack_top = . - 16;
    } :machine_check_stack

    _stack_fault_stack_guard = .;
    . += 4096;
    .stack_fault_stack (NOLOAD) : {
        _stack_fault_stack_bottom = .;
        . += 16K;
        _stack_fault_stack_top = . - 16;
    } :stack_fault_stack

    . = ALIGN(4096);
    _kernel_end = .;

    /* No unwinder runs, so no frame-unwind information is carried. */
    /DISCARD/ : {
        *(.eh_frame .eh_frame.* .eh_frame_hdr)
        *(.note .note.*)
        *(.comment)
    }
}

/* Image layout: code, writable data, read-only data, zero-filled data, each
   page-aligned and in a segment of its own permissions. */
ENTRY(kernel_entry)

PHDRS
{
    text   PT_LOAD FLAGS(5);   /* R+X */
    data   PT_LOAD FLAGS(6);   /* RW  */
    rodata PT_LOAD FLAGS(4);   /* R   */
    bss    PT_LOAD FLAGS(6);   /* RW  */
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
    } :bss

    . = ALIGN(4096);
    _kernel_end = .;

    /* No unwinder runs, so no frame-unwind information is carried. */
    /DISCARD/ : {
        *(.eh_frame .eh_frame.* .eh_frame_hdr)
        *(.note .note.*)
        *(.comment)
    }
}

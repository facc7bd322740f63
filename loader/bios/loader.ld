/* The loader runs where the multiboot address fields put it: one contiguous
   image at 1 MiB (file bytes, then zero-filled data), identity addressed. */
ENTRY(loader_start32)

PHDRS
{
    image PT_LOAD FLAGS(7);
}

SECTIONS
{
    . = 0x100000;
    _loader_start = .;

    /* Must sit in the first 8 KiB of the file. */
    .multiboot : { KEEP(*(.multiboot)) } :image

    .text : {
        *(.text.entry32)
        /* The terminal's block (TerminalWrite.hpp), copied to low memory
           whole: its code with the state it addresses relative to itself. */
        . = ALIGN(16);
        loader_terminal_start = .;
        *TerminalWrite.cpp.o(.text .text.* .rodata .rodata.* .data .data.* .bss .bss.*)
        *TerminalScreen.cpp.o(.text .text.* .rodata .rodata.* .data .data.* .bss .bss.*)
        loader_terminal_end = .;
        *(.text .text.*)
    } :image
    .rodata : { *(.rodata .rodata.*) } :image
    .data : { *(.data .data.*) } :image
    /* Nothing walks a constructor table here. */
    .init_array : { KEEP(*(.init_array .init_array.* .ctors .ctors.*)) } :image
    ASSERT(SIZEOF(.init_array) == 0, "the loader must have no static constructors")

    _loader_load_end = .;

    .bss : {
        _loader_bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4096);
        _loader_bss_end = .;
    } :image

    _loader_end = .;

    /* Copied below the real-mode call's buffers. */
    ASSERT(loader_real_mode_end - loader_real_mode_start <= 0x1000, "the real-mode trampoline overruns its area")

    /DISCARD/ : {
        *(.eh_frame .eh_frame.* .eh_frame_hdr)
        *(.note .note.*)
        *(.comment)
    }
}

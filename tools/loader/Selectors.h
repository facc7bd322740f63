/* The GDT's 64-bit selectors and its size, for the assembly on both sides. */
#define CODE64_SELECTOR 0x28
#define DATA64_SELECTOR 0x30
#define LOADER_GDT_SIZE (7 * 8)

/* The GDT's selectors and its size, and the direct map's base, for the
   assembly on both sides and the C++ that copies and hands them over. */
#define CODE16_SELECTOR 0x08
#define DATA16_SELECTOR 0x10
#define CODE32_SELECTOR 0x18
#define DATA32_SELECTOR 0x20
#define CODE64_SELECTOR 0x28
#define DATA64_SELECTOR 0x30
#define LOADER_GDT_SIZE (7 * 8)
#define LOADER_DIRECT_MAP_OFFSET 0xffff800000000000

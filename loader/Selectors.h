/* The GDT's selectors and its size, and the direct map's base, for the
   assembly on both sides and the C++ that copies and hands them over. */
#include <boot/gdt.h>

#define LOADER_DIRECT_MAP_OFFSET 0xffff800000000000

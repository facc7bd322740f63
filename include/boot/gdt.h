/* The seven descriptors a bootloader of the protocol hands over, in their
   order, and their selectors: one list for the loader that builds the table
   and the kernel that keeps it. Plain #defines so the assembler reads them.
   The 64-bit pair carries limit 0 and no granularity or size bits; long mode
   ignores them. Each has its accessed bit set, so loading a selector never
   makes the CPU write the table. */
#pragma once

#define GDT_NULL_DESCRIPTOR 0x0000000000000000
#define GDT_CODE16_DESCRIPTOR 0x00009B000000FFFF
#define GDT_DATA16_DESCRIPTOR 0x000093000000FFFF
#define GDT_CODE32_DESCRIPTOR 0x00CF9B000000FFFF
#define GDT_DATA32_DESCRIPTOR 0x00CF93000000FFFF
#define GDT_CODE64_DESCRIPTOR 0x00209B0000000000
#define GDT_DATA64_DESCRIPTOR 0x0000930000000000

#define GDT_CODE16_SELECTOR 0x08
#define GDT_DATA16_SELECTOR 0x10
#define GDT_CODE32_SELECTOR 0x18
#define GDT_DATA32_SELECTOR 0x20
#define GDT_CODE64_SELECTOR 0x28
#define GDT_DATA64_SELECTOR 0x30

#define GDT_PROTOCOL_ENTRIES 7
#define GDT_PROTOCOL_SIZE (GDT_PROTOCOL_ENTRIES * 8)

#ifndef __ASSEMBLER__
static_assert(GDT_CODE16_SELECTOR == 1 * 8 && GDT_DATA16_SELECTOR == 2 * 8);
static_assert(GDT_CODE32_SELECTOR == 3 * 8 && GDT_DATA32_SELECTOR == 4 * 8);
static_assert(GDT_CODE64_SELECTOR == 5 * 8 && GDT_DATA64_SELECTOR == 6 * 8);
static_assert(GDT_PROTOCOL_SIZE == 56 && GDT_DATA64_SELECTOR + 8 == GDT_PROTOCOL_SIZE);
// Present and accessed; code or data as the slot says; only the 64-bit code
// has the long-mode bit, and it must not have the size bit beside it.
static_assert((GDT_CODE16_DESCRIPTOR >> 40 & 0x9F) == 0x9B && (GDT_DATA16_DESCRIPTOR >> 40 & 0x9F) == 0x93);
static_assert((GDT_CODE32_DESCRIPTOR >> 40 & 0x9F) == 0x9B && (GDT_DATA32_DESCRIPTOR >> 40 & 0x9F) == 0x93);
static_assert((GDT_CODE64_DESCRIPTOR >> 40 & 0x9F) == 0x9B && (GDT_DATA64_DESCRIPTOR >> 40 & 0x9F) == 0x93);
static_assert((GDT_CODE64_DESCRIPTOR >> 53 & 3) == 1 && (GDT_CODE32_DESCRIPTOR >> 53 & 3) == 2);
#endif

/*
 * Mirrors the ELF64 file header and program header field for field, so that a reader can copy file
 * bytes straight into the structs. The assertions tie the structs to the file format, and the
 * constants are the values the checker compares the fields with.
 */
#pragma once
// The parts of the ELF64 format the loader reads.
#include <stddef.h>
#include <stdint.h>

namespace Loader
{
    struct ElfHeader
    {
        uint8_t Ident[16];
        uint16_t Type;
        uint16_t Machine;
        uint32_t Version;
        uint64_t Entry;
        uint64_t ProgramHeaderOffset;
        uint64_t SectionHeaderOffset;
        uint32_t Flags;
        uint16_t HeaderSize;
        uint16_t ProgramHeaderEntrySize;
        uint16_t ProgramHeaderCount;
        uint16_t SectionHeaderEntrySize;
        uint16_t SectionHeaderCount;
        uint16_t SectionNameIndex;
    };

    struct ProgramHeader
    {
        uint32_t Type;
        uint32_t Flags;
        uint64_t Offset;
        uint64_t VirtualAddress;
        uint64_t PhysicalAddress;
        uint64_t FileSize;
        uint64_t MemorySize;
        uint64_t Alignment;
    };

    // The fields pack without padding because of their order and widths: 16 + 2 + 2 + 4 puts Entry
    // at offset 24. Reordering or resizing one would shift what is read from the file, so the
    // build stops instead.
    static_assert(sizeof(ElfHeader) == 64);
    static_assert(offsetof(ElfHeader, Type) == 16 && offsetof(ElfHeader, Machine) == 18);
    static_assert(offsetof(ElfHeader, Entry) == 24 && offsetof(ElfHeader, ProgramHeaderOffset) == 32);
    static_assert(offsetof(ElfHeader, ProgramHeaderEntrySize) == 54 && offsetof(ElfHeader, ProgramHeaderCount) == 56);
    static_assert(sizeof(ProgramHeader) == 56);
    static_assert(offsetof(ProgramHeader, Offset) == 8 && offsetof(ProgramHeader, VirtualAddress) == 16);
    static_assert(offsetof(ProgramHeader, FileSize) == 32 && offsetof(ProgramHeader, MemorySize) == 40);

    constexpr uint8_t ELF_CLASS_64 = 2;
    constexpr uint8_t ELF_DATA_LITTLE_ENDIAN = 1;
    constexpr uint16_t ELF_TYPE_EXECUTABLE = 2;
    constexpr uint16_t ELF_MACHINE_X86_64 = 62;
    constexpr uint32_t ELF_SEGMENT_LOAD = 1;
    // These two are bits of the Flags field and are tested with &, while ELF_SEGMENT_LOAD is a
    // whole Type value compared for equality.
    constexpr uint32_t ELF_SEGMENT_EXECUTE = 1;
    constexpr uint32_t ELF_SEGMENT_WRITE = 2;
}

/*
 * Checks a multiboot module's bounds and walks the firmware's memory map. A bad module gives a
 * message and false, while a bad map entry only stops the walk, leaving Map the entries before it.
 */
#include "Multiboot.hpp"
#include "Bytes.hpp"

namespace Loader
{
    namespace
    {
        // size (u32, of the rest), base (u64), length (u64), type (u32)
        constexpr uint32_t ENTRY_BODY = 20;
    }

    bool MultibootModuleSize(const MultibootModule &Module, uint32_t Index, uint64_t &Size, Message &Error)
    {
        // A bad record's End - Start would wrap to a size of nearly 4 GiB.
        if (Module.End < Module.Start)
        {
            Error.Add("loader: multiboot module ").AddDecimal(Index).Add(" ends at ").AddHex(Module.End)
                .Add(", below its start ").AddHex(Module.Start);
            return false;
        }
        Size = Module.End - Module.Start;
        return true;
    }

    int ReadMultibootMap(const uint8_t *Buffer, uint32_t Length, MemoryMapBuilder &Map)
    {
        int Read = 0;
        uint64_t Offset = 0;
        while (Offset + 4 <= Length)
        {
            uint32_t Size;
            CopyBytes(&Size, Buffer + Offset, 4);
            // The loop condition keeps Length - Offset - 4 from wrapping, so a size running past
            // the buffer is caught before its body is read.
            if (Size < ENTRY_BODY || Size > Length - Offset - 4)
                break;
            uint64_t Base, Bytes;
            uint32_t Type;
            CopyBytes(&Base, Buffer + Offset + 4, 8);
            CopyBytes(&Bytes, Buffer + Offset + 12, 8);
            CopyBytes(&Type, Buffer + Offset + 20, 4);
            Map.AddFirmware(Base, Bytes, TypeFromMultiboot(Type));
            Read++;
            // Size leaves out its own 4 bytes: 20 moves on by 24, and a longer entry's extra bytes
            // are skipped.
            Offset += uint64_t(Size) + 4;
        }
        return Read;
    }
}

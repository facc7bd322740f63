#pragma once
// Files of the volume the loader was started from, through the firmware's
// simple file system (loader image, UEFI build only).
#include "Text.hpp"
#include <efi.h>

namespace Loader
{
    class UefiVolume
    {
        EFI_FILE_HANDLE Root = nullptr;
        uint64_t LoaderImageSize = 0;

        EFI_FILE_HANDLE OpenFile(Text Name);

    public:
        bool Open(EFI_BOOT_SERVICES *Boot, EFI_HANDLE Image);
        // Name is relative to the volume's root; '/' separates directories.
        bool SizeOf(Text Name, uint64_t &Size);
        // At most Room bytes of the file; Read says how many there were.
        bool ReadInto(Text Name, void *Buffer, uint64_t Room, uint64_t &Read);
        bool ReadInto(const char *Name, void *Buffer, uint64_t Room, uint64_t &Read)
        {
            return ReadInto(Text::Of(Name), Buffer, Room, Read);
        }
        void CloseFiles();
        // The loader's own image as the firmware loaded it.
        uint64_t ImageSize() const { return LoaderImageSize; }
    };
}

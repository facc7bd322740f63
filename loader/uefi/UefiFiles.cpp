/*
 * Reads files by name from the volume that the loader's image came from. Open must succeed first,
 * as it finds the root directory that OpenFile starts from. SizeOf and ReadInto each open the file
 * afresh and close it again, so only the root stays open until CloseFiles.
 */
#include "UefiFiles.hpp"

namespace Loader
{
    namespace
    {
        constexpr uint64_t MAX_NAME = 256;
    }

    bool UefiVolume::Open(EFI_BOOT_SERVICES *Boot, EFI_HANDLE Image)
    {
        EFI_GUID LoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
        EFI_GUID FileSystemGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
        EFI_LOADED_IMAGE *Loaded = nullptr;
        if (Boot->HandleProtocol(Image, &LoadedImageGuid, reinterpret_cast<void **>(&Loaded)) != EFI_SUCCESS || !Loaded)
            return false;
        LoaderImageSize = Loaded->ImageSize;
        EFI_FILE_IO_INTERFACE *FileSystem = nullptr;
        if (Boot->HandleProtocol(Loaded->DeviceHandle, &FileSystemGuid, reinterpret_cast<void **>(&FileSystem)) != EFI_SUCCESS ||
            !FileSystem)
            return false;
        return FileSystem->OpenVolume(FileSystem, &Root) == EFI_SUCCESS && Root;
    }

    EFI_FILE_HANDLE UefiVolume::OpenFile(Text Name)
    {
        CHAR16 Wide[MAX_NAME + 1];
        // The length is checked before the copy, which leaves the last element of Wide for the
        // terminating zero.
        if (!Root || !Name.Length || Name.Length > MAX_NAME)
            return nullptr;
        // The cast through uint8_t stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
        for (uint64_t i = 0; i < Name.Length; i++)
            Wide[i] = Name.Data[i] == '/' ? L'\\' : CHAR16(uint8_t(Name.Data[i]));
        Wide[Name.Length] = 0;
        EFI_FILE_HANDLE File = nullptr;
        if (Root->Open(Root, &File, Wide, EFI_FILE_MODE_READ, 0) != EFI_SUCCESS)
            return nullptr;
        return File;
    }

    bool UefiVolume::SizeOf(Text Name, uint64_t &Size)
    {
        EFI_FILE_HANDLE File = OpenFile(Name);
        if (!File)
            return false;
        EFI_GUID InfoGuid = EFI_FILE_INFO_ID;
        // The firmware puts the file's name, in 16-bit characters, behind the fixed fields, so the
        // buffer has room for the longest name and its zero.
        alignas(8) uint8_t Buffer[SIZE_OF_EFI_FILE_INFO + 2 * (MAX_NAME + 1)];
        UINTN BufferSize = sizeof(Buffer);
        bool Ok = File->GetInfo(File, &InfoGuid, &BufferSize, Buffer) == EFI_SUCCESS;
        if (Ok)
            Size = reinterpret_cast<EFI_FILE_INFO *>(Buffer)->FileSize;
        File->Close(File);
        return Ok;
    }

    bool UefiVolume::ReadInto(Text Name, void *Buffer, uint64_t Room, uint64_t &Read)
    {
        EFI_FILE_HANDLE File = OpenFile(Name);
        if (!File)
            return false;
        // Size goes in as the room and comes back as the bytes read; a longer file is cut at Room
        // and still counts as success.
        UINTN Size = Room;
        bool Ok = File->Read(File, &Size, Buffer) == EFI_SUCCESS;
        Read = Size;
        File->Close(File);
        return Ok;
    }

    void UefiVolume::CloseFiles()
    {
        if (Root)
            Root->Close(Root);
        // With Root null, OpenFile refuses every name and a second CloseFiles does nothing.
        Root = nullptr;
    }
}

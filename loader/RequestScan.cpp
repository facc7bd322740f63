/*
 * Walks a kernel image in 8-byte steps looking for the two magic words that open a Limine request,
 * then matches the two words after them against a table of known kinds. The result is one offset
 * per kind, counted from the image's start, which the response code later uses to find the field
 * to fill in.
 */
#include "RequestScan.hpp"
#include "Bytes.hpp"
#include <boot/protocols/limine.hpp>

namespace Loader
{
    namespace
    {
        struct Known
        {
            uint64_t Id[4];
            uint64_t Size;
        };

        // In the order of the Request enumeration.
        constexpr Known Requests[] = {
            {LIMINE_BOOTLOADER_INFO_REQUEST, sizeof(limine_bootloader_info_request)},
            {LIMINE_TERMINAL_REQUEST, sizeof(limine_terminal_request)},
            {LIMINE_FRAMEBUFFER_REQUEST, sizeof(limine_framebuffer_request)},
            {LIMINE_MEMMAP_REQUEST, sizeof(limine_memmap_request)},
            {LIMINE_ENTRY_POINT_REQUEST, sizeof(limine_entry_point_request)},
            {LIMINE_KERNEL_FILE_REQUEST, sizeof(limine_kernel_file_request)},
            {LIMINE_MODULE_REQUEST, sizeof(limine_module_request)},
            {LIMINE_RSDP_REQUEST, sizeof(limine_rsdp_request)},
            {LIMINE_KERNEL_ADDRESS_REQUEST, sizeof(limine_kernel_address_request)},
            {LIMINE_HHDM_REQUEST, sizeof(limine_hhdm_request)},
        };
        // Catches a kind added to one list alone, but not two swapped rows, which would pair a
        // kind with another's identifier.
        static_assert(sizeof(Requests) / sizeof(Requests[0]) == int(Request::Count));

        uint64_t Word(const uint8_t *At)
        {
            uint64_t Value;
            CopyBytes(&Value, At, 8);
            return Value;
        }
    }

    uint64_t RequestSize(Request R) { return Requests[int(R)].Size; }

    void ScanRequests(const uint8_t *Image, uint64_t Size, FoundRequests &Found)
    {
        // Present doubles as the mark that a kind is already taken, so it must start out false.
        Found = {};
        // The four identifier words lie wholly inside the image; one under 32 bytes yields
        // nothing.
        for (uint64_t Offset = 0; Offset + 32 <= Size; Offset += 8)
        {
            const uint8_t *At = Image + Offset;
            if (Word(At) != LIMINE_COMMON_MAGIC_0 || Word(At + 8) != LIMINE_COMMON_MAGIC_1)
                continue;
            for (int i = 0; i < int(Request::Count); i++)
            {
                const Known &K = Requests[i];
                // A request cut off by the image's end cannot be answered.
                if (Found.Present[i] || Word(At + 16) != K.Id[2] || Word(At + 24) != K.Id[3] || K.Size > Size - Offset)
                    continue;
                Found.Present[i] = true;
                Found.Offset[i] = Offset;
            }
        }
    }
}

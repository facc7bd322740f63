/*
 * Builds zeroed byte images, plants Limine requests at chosen offsets and checks which offsets
 * ScanRequests records in a FoundRequests. A hit must lie on an eight-byte boundary, carry a known
 * identifier and fit in the image, and the first of two equal requests wins.
 */
#include "RequestScan.hpp"
#include <boot/protocols/limine.hpp>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

using namespace Loader;

namespace
{
    // T is deduced, so a bare identifier array copies just its 32 bytes while a request is copied
    // whole. The caller keeps Offset + sizeof(T) within Image, as memcpy checks nothing.
    template <typename T>
    void Put(std::vector<uint8_t> &Image, uint64_t Offset, const T &Request)
    {
        std::memcpy(Image.data() + Offset, &Request, sizeof(T));
    }

    TEST(RequestScan, FindsEachKindOnEightByteAlignment)
    {
        std::vector<uint8_t> Image(0x2000, 0);
        Put(Image, 0x100, limine_entry_point_request{.id = LIMINE_ENTRY_POINT_REQUEST, .revision = 0, .response = nullptr, .entry = nullptr});
        // The entry point request is 56 bytes long, so this one starts right behind it: 0x100 +
        // 0x38 = 0x138, a multiple of 8 but not of 16.
        Put(Image, 0x138, limine_memmap_request{.id = LIMINE_MEMMAP_REQUEST, .revision = 0, .response = nullptr});
        Put(Image, 0x808, limine_terminal_request{.id = LIMINE_TERMINAL_REQUEST, .revision = 0, .response = nullptr, .callback = nullptr});
        Put(Image, 0x1000, limine_hhdm_request{.id = LIMINE_HHDM_REQUEST, .revision = 0, .response = nullptr});
        FoundRequests Found;
        ScanRequests(Image.data(), Image.size(), Found);
        EXPECT_TRUE(Found.Has(Request::EntryPoint));
        EXPECT_EQ(Found.At(Request::EntryPoint), 0x100u);
        EXPECT_EQ(Found.At(Request::Memmap), 0x138u);
        EXPECT_EQ(Found.At(Request::Terminal), 0x808u);
        EXPECT_EQ(Found.At(Request::Hhdm), 0x1000u);
        for (Request Absent : {Request::BootloaderInfo, Request::Framebuffer, Request::KernelFile, Request::Module,
                               Request::Rsdp, Request::KernelAddress})
            EXPECT_FALSE(Found.Has(Absent)) << int(Absent);
    }

    // The cut-off case has 40 bytes left before the image's end: room for the 32-byte identifier
    // and the revision, but not for the response pointer, which would start at 0x400.
    TEST(RequestScan, IgnoresMisalignedForeignAndCutOffIdentifiers)
    {
        std::vector<uint8_t> Image(0x400, 0);
        Put(Image, 0x104, limine_rsdp_request{.id = LIMINE_RSDP_REQUEST, .revision = 0, .response = nullptr}); // misaligned
        // The common magic with words of no known request.
        Put(Image, 0x200, limine_rsdp_request{.id = {LIMINE_COMMON_MAGIC, 1, 2}, .revision = 0, .response = nullptr});
        // The right words, but the request runs past the image's end.
        Put(Image, 0x400 - 40, limine_module_request{.id = LIMINE_MODULE_REQUEST, .revision = 0, .response = nullptr}.id);
        FoundRequests Found;
        ScanRequests(Image.data(), Image.size(), Found);
        for (int i = 0; i < int(Request::Count); i++)
        {
            EXPECT_FALSE(Found.Present[i]) << i;
        }
    }

    TEST(RequestScan, TheFirstOfTwoCounts)
    {
        std::vector<uint8_t> Image(0x400, 0);
        Put(Image, 0x80, limine_module_request{.id = LIMINE_MODULE_REQUEST, .revision = 0, .response = nullptr});
        Put(Image, 0x200, limine_module_request{.id = LIMINE_MODULE_REQUEST, .revision = 0, .response = nullptr});
        FoundRequests Found;
        ScanRequests(Image.data(), Image.size(), Found);
        EXPECT_EQ(Found.At(Request::Module), 0x80u);
    }

    TEST(RequestScan, ATinyImageIsNoProblem)
    {
        // Shorter than one 32-byte identifier, so the scan has to stop before its first
        // comparison.
        uint8_t Image[20] = {};
        FoundRequests Found;
        ScanRequests(Image, sizeof(Image), Found);
        ScanRequests(Image, 0, Found);
        for (int i = 0; i < int(Request::Count); i++)
        {
            EXPECT_FALSE(Found.Present[i]);
        }
    }
}

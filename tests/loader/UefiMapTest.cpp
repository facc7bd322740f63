#include "UefiMap.hpp"
#include "MapChecks.hpp"
#include <cstring>
#include <efi.h>
#include <gtest/gtest.h>
#include <vector>

using namespace Loader;

namespace
{
    constexpr uint64_t ACPI_NVS = 3, BAD = 4;
    // OVMF's descriptors are 48 bytes apart, 8 more than the structure.
    constexpr uint64_t OVMF_DESCRIPTOR_SIZE = 48;

    struct Descriptor
    {
        uint32_t Type;
        uint64_t Base, Bytes;
    };

    std::vector<uint8_t> UefiMap(std::initializer_list<Descriptor> Items, uint64_t Stride = OVMF_DESCRIPTOR_SIZE)
    {
        std::vector<uint8_t> Out;
        for (const Descriptor &D : Items)
        {
            EFI_MEMORY_DESCRIPTOR E{};
            E.Type = D.Type;
            E.PhysicalStart = D.Base;
            E.NumberOfPages = D.Bytes / EFI_PAGE_SIZE;
            E.Attribute = EFI_MEMORY_WB;
            size_t At = Out.size();
            Out.resize(At + Stride, 0xAA); // the padding is not the loader's to read
            std::memcpy(&Out[At], &E, sizeof(E));
        }
        return Out;
    }

    TEST(LoaderUefiMap, EachUefiTypeBecomesTheProtocolsType)
    {
        const std::pair<uint32_t, uint64_t> Cases[] = {
            {EfiReservedMemoryType, RESERVED},     {EfiLoaderCode, RECLAIMABLE},
            {EfiLoaderData, RECLAIMABLE},          {EfiBootServicesCode, USABLE},
            {EfiBootServicesData, USABLE},         {EfiRuntimeServicesCode, RESERVED},
            {EfiRuntimeServicesData, RESERVED},    {EfiConventionalMemory, USABLE},
            {EfiUnusableMemory, BAD},              {EfiACPIReclaimMemory, ACPI_RECLAIMABLE},
            {EfiACPIMemoryNVS, ACPI_NVS},          {EfiMemoryMappedIO, RESERVED},
            {EfiMemoryMappedIOPortSpace, RESERVED},   {EfiPalCode, RESERVED},
            {14, RESERVED}, // persistent memory: not this loader's to hand out
            {0x80000001, RESERVED}};
        for (auto [Uefi, Protocol] : Cases)
            EXPECT_EQ(TypeFromUefi(Uefi), Protocol) << Uefi;
    }

    // A piece of OVMF's map at -m 256M once boot services are left.
    TEST(LoaderUefiMap, OvmfMapTakesTheReferenceShape)
    {
        std::vector<uint8_t> Map = UefiMap({
            {EfiBootServicesData, 0x0, 0x1000},
            {EfiConventionalMemory, 0x1000, 0x9f000},
            {EfiConventionalMemory, 0x100000, 0x700000},
            {EfiACPIMemoryNVS, 0x800000, 0x8000},
            {EfiConventionalMemory, 0x808000, 0x3000},
            {EfiACPIMemoryNVS, 0x810000, 0xf0000},
            {EfiBootServicesData, 0x900000, 0xc00000},
            {EfiConventionalMemory, 0x1500000, 0x600000},
            {EfiLoaderData, 0x1b00000, 0x2000},
            {EfiLoaderCode, 0x1b02000, 0x3000},
            {EfiBootServicesCode, 0x1b05000, 0x1000},
            {EfiRuntimeServicesCode, 0x1b06000, 0x100000},
            {EfiRuntimeServicesData, 0x1c06000, 0x100000},
            {EfiReservedMemoryType, 0x1d06000, 0x80000},
            {EfiACPIReclaimMemory, 0x1d86000, 0x12000},
            {EfiMemoryMappedIO, 0xffe00000, 0x200000},
        });
        MemoryMapBuilder Out;
        ASSERT_TRUE(ReadUefiMap(Map.data(), Map.size(), OVMF_DESCRIPTOR_SIZE, Out));
        // Page 0 is never usable; freed boot-services memory joins its free
        // neighbours; the loader's code and data are one reclaimable run;
        // runtime pieces stay apart, as the reference hands them over.
        EXPECT_TRUE(Same(Entries(Out), {{0x1000, 0x9f000, USABLE},
                                        {0x100000, 0x700000, USABLE},
                                        {0x800000, 0x8000, ACPI_NVS},
                                        {0x808000, 0x3000, USABLE},
                                        {0x810000, 0xf0000, ACPI_NVS},
                                        {0x900000, 0x1200000, USABLE},
                                        {0x1b00000, 0x5000, RECLAIMABLE},
                                        {0x1b05000, 0x1000, USABLE},
                                        {0x1b06000, 0x100000, RESERVED},
                                        {0x1c06000, 0x100000, RESERVED},
                                        {0x1d06000, 0x80000, RESERVED},
                                        {0x1d86000, 0x12000, ACPI_RECLAIMABLE},
                                        {0xffe00000, 0x200000, RESERVED}}))
            << Show(Entries(Out));
    }

    // OVMF as flash lists its 2 MiB there as memory-mapped I/O, and q35's
    // firmware its configuration window: a Limine 4.x bootloader hands both
    // over as reserved entries, and the kernel's totals count them.
    TEST(LoaderUefiMap, MemoryMappedIoIsAReservedEntry)
    {
        std::vector<uint8_t> Map = UefiMap({{EfiConventionalMemory, 0x100000, 0xff00000},
                                            {EfiMemoryMappedIO, 0xb0000000, 0x10000000},
                                            {EfiMemoryMappedIOPortSpace, 0xfec00000, 0x1000},
                                            {EfiMemoryMappedIO, 0xffe00000, 0x200000}});
        MemoryMapBuilder Out;
        ASSERT_TRUE(ReadUefiMap(Map.data(), Map.size(), OVMF_DESCRIPTOR_SIZE, Out));
        EXPECT_TRUE(Same(Entries(Out), {{0x100000, 0xff00000, USABLE},
                                        {0xb0000000, 0x10000000, RESERVED},
                                        {0xfec00000, 0x1000, RESERVED},
                                        {0xffe00000, 0x200000, RESERVED}}))
            << Show(Entries(Out));
    }

    // The framebuffer's exact bytes are its entry, wherever it lies: in the
    // 3 MiB OVMF reserves for a framebuffer in RAM (ramfb's 800x600), the
    // rest stays reserved from the byte after it; in free memory, the free
    // run beside it starts at the next page; GOP's, in no range at all, is
    // an entry of its own.
    TEST(LoaderUefiMap, TheFramebufferIsItsExactBytes)
    {
        constexpr uint64_t FRAMEBUFFER = 7;
        struct Case
        {
            const char *Name;
            std::vector<uint8_t> Map;
            uint64_t Base, Size;
            std::vector<MapEntry> Want;
        } Cases[] = {
            {"ramfb", UefiMap({{EfiConventionalMemory, 0x100000, 0xe400000}, {EfiReservedMemoryType, 0xe500000, 0x300000},
                               {EfiConventionalMemory, 0xe800000, 0x200000}}),
             0xe500000, 800 * 600 * 4,
             {{0x100000, 0xe400000, USABLE}, {0xe500000, 0x1d4c00, FRAMEBUFFER}, {0xe6d4c00, 0x12b400, RESERVED},
              {0xe800000, 0x200000, USABLE}}},
            {"in free memory", UefiMap({{EfiConventionalMemory, 0x100000, 0xe700000}}), 0xe500000, 800 * 600 * 4,
             {{0x100000, 0xe400000, USABLE}, {0xe500000, 0x1d4c00, FRAMEBUFFER}, {0xe6d5000, 0x12b000, USABLE}}},
            {"GOP's", UefiMap({{EfiConventionalMemory, 0x100000, 0xff00000}, {EfiMemoryMappedIO, 0xffe00000, 0x200000}}),
             0x80000000, 1280 * 800 * 4,
             {{0x100000, 0xff00000, USABLE}, {0x80000000, 0x3e8000, FRAMEBUFFER}, {0xffe00000, 0x200000, RESERVED}}},
            {"none", UefiMap({{EfiConventionalMemory, 0x100000, 0xff00000}}), 0, 0, {{0x100000, 0xff00000, USABLE}}},
        };
        for (const Case &C : Cases)
        {
            MemoryMapBuilder Out;
            ASSERT_TRUE(ReadUefiMap(C.Map.data(), C.Map.size(), OVMF_DESCRIPTOR_SIZE, Out, C.Base, C.Size)) << C.Name;
            EXPECT_TRUE(Same(Entries(Out), C.Want)) << C.Name << "\n" << Show(Entries(Out));
        }
    }

    // The loader's block is placed from the firmware's free memory below
    // 4 GiB: neither a reserved window nor I/O, nor memory the firmware
    // holds, nor RAM above 4 GiB counts; the piece goes right above the
    // firmware's range that ends the largest free run.
    TEST(LoaderUefiMap, FreeMemoryIsMeasuredFromFreeRangesAlone)
    {
        struct Case
        {
            const char *Name;
            std::vector<uint8_t> Map;
            FirmwareFree Want;
        } Cases[] = {
            {"OVMF at 256M",
             UefiMap({{EfiConventionalMemory, 0x100000, 0x700000},
                      {EfiACPIMemoryNVS, 0x800000, 0x100000},
                      {EfiConventionalMemory, 0x900000, 0xb275000},
                      {EfiBootServicesData, 0xbb75000, 0x20000},
                      {EfiConventionalMemory, 0xbb95000, 0x2000000},
                      {EfiRuntimeServicesData, 0xdb95000, 0x46b000},
                      {EfiReservedMemoryType, 0xb0000000, 0x10000000},
                      {EfiMemoryMappedIO, 0xffe00000, 0x200000},
                      {EfiConventionalMemory, 0x100000000, 0x40000000}}),
             {0x700000 + 0xb275000 + 0x2000000, 0xbb95000}},
            {"the largest run last", UefiMap({{EfiConventionalMemory, 0x100000, 0x100000},
                                              {EfiLoaderData, 0x200000, 0x1000},
                                              {EfiConventionalMemory, 0x201000, 0x800000},
                                              {EfiReservedMemoryType, 0xa01000, 0x5000}}),
             {0x900000, 0xa06000}},
            {"no free memory", UefiMap({{EfiMemoryMappedIO, 0xffe00000, 0x200000}}), {0, 0}},
        };
        for (const Case &C : Cases)
        {
            FirmwareFree Got = MeasureFreeMemory(C.Map.data(), C.Map.size(), OVMF_DESCRIPTOR_SIZE);
            EXPECT_EQ(Got.Below4G, C.Want.Below4G) << C.Name;
            EXPECT_EQ(Got.AboveLargestRun, C.Want.AboveLargestRun) << C.Name;
        }
    }

    TEST(LoaderUefiMap, DescriptorsAreReadAtTheFirmwaresStride)
    {
        for (uint64_t Stride : {uint64_t(sizeof(EFI_MEMORY_DESCRIPTOR)), OVMF_DESCRIPTOR_SIZE, uint64_t(64)})
        {
            std::vector<uint8_t> Map = UefiMap({{EfiConventionalMemory, 0x100000, 0x100000},
                                                {EfiACPIMemoryNVS, 0x200000, 0x1000},
                                                {EfiConventionalMemory, 0x201000, 0x1000}},
                                               Stride);
            MemoryMapBuilder Out;
            ASSERT_TRUE(ReadUefiMap(Map.data(), Map.size(), Stride, Out)) << Stride;
            EXPECT_TRUE(Same(Entries(Out), {{0x100000, 0x100000, USABLE}, {0x200000, 0x1000, ACPI_NVS}, {0x201000, 0x1000, USABLE}}))
                << Stride << "\n" << Show(Entries(Out));
        }
    }

    TEST(LoaderUefiMap, NoMemoryOrAShortDescriptorIsRefused)
    {
        MemoryMapBuilder Out;
        EXPECT_FALSE(ReadUefiMap(nullptr, 0, OVMF_DESCRIPTOR_SIZE, Out));
        std::vector<uint8_t> OnlyIo = UefiMap({{EfiMemoryMappedIO, 0xffe00000, 0x200000}});
        EXPECT_FALSE(ReadUefiMap(OnlyIo.data(), OnlyIo.size(), OVMF_DESCRIPTOR_SIZE, Out));
        std::vector<uint8_t> Map = UefiMap({{EfiConventionalMemory, 0x100000, 0x100000}});
        EXPECT_FALSE(ReadUefiMap(Map.data(), Map.size(), sizeof(EFI_MEMORY_DESCRIPTOR) - 8, Out));
    }

    struct BrokenFirmwareCase
    {
        const char *Name;
        std::vector<Descriptor> Given;
        std::vector<MapEntry> Want;
    };

    // Descriptors that break the firmware's own rules (unaligned, two over
    // the same bytes) still give a map the protocol allows: reclaimable
    // memory in whole pages, and no byte in two entries.
    TEST(LoaderUefiMap, BrokenDescriptorsGiveAProtocolMap)
    {
        const BrokenFirmwareCase Cases[] = {
            {"UnalignedLoaderData",
             {{EfiConventionalMemory, 0x100000, 0x100000}, {EfiLoaderData, 0x200001, 0x1000}},
             {{0x100000, 0x100000, USABLE}}},
            {"LoaderDataUnderReserved",
             {{EfiLoaderData, 0x200000, 0x2000}, {EfiReservedMemoryType, 0x201000, 0x2000}},
             {{0x200000, 0x1000, RECLAIMABLE}, {0x201000, 0x2000, RESERVED}}},
            {"LoaderDataTwiceAroundReserved",
             {{EfiLoaderData, 0x200000, 0x10000}, {EfiReservedMemoryType, 0x202000, 0x1000}, {EfiLoaderData, 0x204000, 0x1000}},
             {{0x200000, 0x2000, RECLAIMABLE}, {0x202000, 0x1000, RESERVED}, {0x203000, 0xd000, RECLAIMABLE}}},
        };
        for (const BrokenFirmwareCase &C : Cases)
        {
            std::vector<uint8_t> Map;
            for (const Descriptor &D : C.Given)
            {
                std::vector<uint8_t> One = UefiMap({D});
                Map.insert(Map.end(), One.begin(), One.end());
            }
            MemoryMapBuilder Out;
            ASSERT_TRUE(ReadUefiMap(Map.data(), Map.size(), OVMF_DESCRIPTOR_SIZE, Out)) << C.Name;
            EXPECT_TRUE(Same(Entries(Out), C.Want)) << C.Name << "\n" << Show(Entries(Out));
            ExpectProtocolShape(Out);
        }
    }

    // Page 0 is never usable: a map of nothing else holds no memory.
    TEST(LoaderUefiMap, OnlyPageZeroIsRefused)
    {
        std::vector<uint8_t> Map = UefiMap({{EfiConventionalMemory, 0, 0x1000}, {EfiBootServicesData, 0, 0x1000}});
        MemoryMapBuilder Out;
        EXPECT_FALSE(ReadUefiMap(Map.data(), Map.size(), OVMF_DESCRIPTOR_SIZE, Out));
    }

    // A page count whose length runs past the end of the address space
    // describes no memory the kernel could use.
    TEST(LoaderUefiMap, AWrappingDescriptorIsLeftOut)
    {
        std::vector<uint8_t> Map = UefiMap({{EfiConventionalMemory, 0x100000, 0x100000}});
        EFI_MEMORY_DESCRIPTOR Wrapping{};
        Wrapping.Type = EfiConventionalMemory;
        Wrapping.PhysicalStart = 0xfffffffffff00000;
        Wrapping.NumberOfPages = 0x1000;
        size_t At = Map.size();
        Map.resize(At + OVMF_DESCRIPTOR_SIZE);
        std::memcpy(&Map[At], &Wrapping, sizeof(Wrapping));
        MemoryMapBuilder Out;
        ASSERT_TRUE(ReadUefiMap(Map.data(), Map.size(), OVMF_DESCRIPTOR_SIZE, Out));
        EXPECT_TRUE(Same(Entries(Out), {{0x100000, 0x100000, USABLE}})) << Show(Entries(Out));
    }

    // A descriptor that reaches the last page below 2^64 exactly does not
    // wrap and is kept; one page more runs past the end.
    TEST(LoaderUefiMap, ADescriptorEndingAt2To64IsKept)
    {
        struct Case
        {
            uint64_t Base, Pages;
            bool Fits;
        } Cases[] = {
            {0xfffffffffff00000, 0x100, true},
            {0xfffffffffff00000, 0x101, false},
            {0xfffffffffffff000, 1, true},
            {0xfffffffffffff000, 2, false},
            {0, 0xfffffffffffff, true},
        };
        for (const Case &C : Cases)
        {
            EFI_MEMORY_DESCRIPTOR D{};
            D.Type = EfiReservedMemoryType;
            D.PhysicalStart = C.Base;
            D.NumberOfPages = C.Pages;
            EXPECT_EQ(FitsAddressSpace(D), C.Fits) << std::hex << C.Base << " " << C.Pages;
        }
        std::vector<uint8_t> Map = UefiMap({{EfiConventionalMemory, 0x100000, 0x100000},
                                            {EfiReservedMemoryType, 0xfffffffffff00000, 0x100000}});
        MemoryMapBuilder Out;
        ASSERT_TRUE(ReadUefiMap(Map.data(), Map.size(), OVMF_DESCRIPTOR_SIZE, Out));
        // Less the last byte, which no entry's end can name.
        EXPECT_TRUE(Same(Entries(Out), {{0x100000, 0x100000, USABLE}, {0xfffffffffff00000, 0xfffff, RESERVED}}))
            << Show(Entries(Out));
    }
}

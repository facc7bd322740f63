#pragma once
// A bootloader's responses as the hand-off and the record builder get them:
// one framebuffer, three memory-map entries, one module. Addresses are only
// stored, never followed, except the RSDP's, which is a real structure here.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <boot/binfo.hpp>
#include <boot/protocols/limine.hpp>

// The layout fields the first fake framebuffer has, in whatever record
// took them over (the boot record's, the console's).
template <typename Record>
void ExpectFirstFakeFramebufferLayout(const Record &F)
{
    EXPECT_EQ(F.Width, 1024u);
    EXPECT_EQ(F.Height, 768u);
    EXPECT_EQ(F.Pitch, 4096u);
    EXPECT_EQ(F.BitsPerPixel, 32);
    EXPECT_EQ(F.MemoryModel, 1);
    EXPECT_EQ(F.RedMaskSize, 7);
    EXPECT_EQ(F.RedMaskShift, 17);
    EXPECT_EQ(F.GreenMaskSize, 6);
    EXPECT_EQ(F.GreenMaskShift, 9);
    EXPECT_EQ(F.BlueMaskSize, 5);
    EXPECT_EQ(F.BlueMaskShift, 2);
}

struct FakeBootResponses
{
    static constexpr uint64_t FramebufferBase = 0xffff8000fd000000;
    static constexpr uint64_t ModuleBase = 0xffff800000200000;

    std::deque<limine_framebuffer> Framebuffers;
    std::vector<limine_framebuffer *> FramebufferList;
    std::deque<limine_memmap_entry> Entries;
    std::vector<limine_memmap_entry *> EntryList;
    std::deque<limine_file> Files;
    std::vector<limine_file *> ModuleList;
    std::deque<std::string> Strings;
    limine_file KernelFile{};
    BootInfo::RSDPInfo Rsdp{};

    limine_bootloader_info_response Bootloader{0, nullptr, nullptr};
    limine_framebuffer_response FramebufferResponse{};
    limine_memmap_response MemmapResponse{};
    limine_kernel_address_response KernelAddress{0, 0x1ff00000, 0xffffffff80000000};
    limine_rsdp_response RsdpResponse{};
    limine_kernel_file_response KernelFileResponse{};
    limine_module_response ModuleResponse{};

    FakeBootResponses()
    {
        Bootloader.name = Keep("KernelLoader");
        Bootloader.version = Keep("0.1");
        memcpy(Rsdp.Signature, "RSD PTR ", 8);
        memcpy(Rsdp.OEMID, "BOCHS ", 6);
        RsdpResponse.address = &Rsdp;
        KernelFile.size = 123456;
        KernelFile.cmdline = Keep("mortarv1");
        KernelFile.path = Keep("/kernel.elf");
        KernelFileResponse.kernel_file = &KernelFile;
        AddFramebuffers(1);
        AddMemoryEntries(3);
        AddModules(1);
    }
    // The lists point into the object.
    FakeBootResponses(const FakeBootResponses &) = delete;
    FakeBootResponses &operator=(const FakeBootResponses &) = delete;

    char *Keep(const std::string &Text)
    {
        Strings.push_back(Text);
        return Strings.back().data();
    }

    // Every byte field of a framebuffer differs from the others, so a field
    // copied from its neighbour shows.
    void AddFramebuffers(size_t Count)
    {
        for (size_t i = 0; i < Count; i++)
        {
            uint64_t n = Framebuffers.size();
            limine_framebuffer F{};
            F.address = reinterpret_cast<void *>(FramebufferBase + n * 0x1000000);
            F.width = 1024;
            F.height = 768;
            F.pitch = 4096;
            F.bpp = 32;
            F.memory_model = 1;
            F.red_mask_size = 7;
            F.red_mask_shift = 17;
            F.green_mask_size = 6;
            F.green_mask_shift = 9;
            F.blue_mask_size = 5;
            F.blue_mask_shift = 2;
            F.edid_size = 128;
            F.edid = reinterpret_cast<void *>(0xffff800000001000);
            Framebuffers.push_back(F);
            FramebufferList.push_back(&Framebuffers.back());
        }
        FramebufferResponse.framebuffer_count = FramebufferList.size();
        FramebufferResponse.framebuffers = FramebufferList.data();
    }

    void AddMemoryEntries(size_t Count, uint64_t Type = 0)
    {
        for (size_t i = 0; i < Count; i++)
        {
            uint64_t n = Entries.size();
            Entries.push_back({0x100000 * (n + 1), 0x1000 * (n + 1), Type});
            EntryList.push_back(&Entries.back());
        }
        MemmapResponse.entry_count = EntryList.size();
        MemmapResponse.entries = EntryList.data();
    }

    void AddModules(size_t Count)
    {
        for (size_t i = 0; i < Count; i++)
        {
            uint64_t n = Files.size();
            limine_file F{};
            F.address = reinterpret_cast<void *>(ModuleBase + n * 0x10000);
            F.size = 100 + n;
            F.path = Keep("/boot-module-" + std::to_string(n) + ".txt");
            F.cmdline = Keep("arg" + std::to_string(n));
            Files.push_back(F);
            ModuleList.push_back(&Files.back());
        }
        ModuleResponse.module_count = ModuleList.size();
        ModuleResponse.modules = ModuleList.data();
    }
};

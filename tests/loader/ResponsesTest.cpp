/*
 * Plays a kernel's Limine requests against the loader's answers in host memory. The fixture scans
 * a KernelRequests image and fills a HandOff that points at it; Answer then parses an option line
 * and calls AnswerRequests, which puts its records into an arena and their addresses into the
 * image. Those are direct-map addresses, so the tests turn them into host pointers with Back
 * before reading through them. The memory map is answered apart, by AnswerMemmap from a
 * MemoryMapBuilder. Where a test answers again and looks for an absent pointer, it resets the
 * image first, or the earlier answer would still be seen.
 */
#include "AddressSpace.hpp"
#include "MemoryPlan.hpp"
#include "QemuFirmwareMap.hpp"
#include "Responses.hpp"
#include <boot/protocols/limine.hpp>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace Loader;

namespace
{
    // The physical address the arena claims for its host memory. Being non-zero, it shows up a
    // pointer made from the arena offset alone: DIRECT_MAP_OFFSET + 0x10 is below the range Back
    // accepts, DIRECT_MAP_OFFSET + 0x800010 is inside it.
    constexpr uint64_t ARENA_PHYSICAL = 0x800000;
    constexpr uint64_t BASE = 0xffffffff80000000;

    // A kernel image's requests, as a kernel would lay them out in its data.
    struct KernelRequests
    {
        // Words that match no identifier, so the first request starts at offset 24 instead of 0.
        // The last word is read back later to see that the answers went to the right offsets.
        uint64_t Before[3] = {1, 2, 3};
        limine_entry_point_request EntryPoint{.id = LIMINE_ENTRY_POINT_REQUEST, .revision = 0, .response = nullptr, .entry = nullptr};
        limine_bootloader_info_request BootloaderInfo{.id = LIMINE_BOOTLOADER_INFO_REQUEST, .revision = 0, .response = nullptr};
        limine_terminal_request Terminal{.id = LIMINE_TERMINAL_REQUEST, .revision = 0, .response = nullptr, .callback = nullptr};
        limine_framebuffer_request Framebuffer{.id = LIMINE_FRAMEBUFFER_REQUEST, .revision = 0, .response = nullptr};
        limine_memmap_request Memmap{.id = LIMINE_MEMMAP_REQUEST, .revision = 0, .response = nullptr};
        limine_kernel_address_request KernelAddress{.id = LIMINE_KERNEL_ADDRESS_REQUEST, .revision = 0, .response = nullptr};
        limine_rsdp_request Rsdp{.id = LIMINE_RSDP_REQUEST, .revision = 0, .response = nullptr};
        limine_kernel_file_request KernelFile{.id = LIMINE_KERNEL_FILE_REQUEST, .revision = 0, .response = nullptr};
        limine_module_request Module{.id = LIMINE_MODULE_REQUEST, .revision = 0, .response = nullptr};
        limine_hhdm_request Hhdm{.id = LIMINE_HHDM_REQUEST, .revision = 0, .response = nullptr};
    };

    struct ResponsesFixture : testing::Test
    {
        // Tests reset this by assignment, which keeps its address and layout, so Hand.Image and
        // the offsets in Found stay right for the whole test.
        KernelRequests Image;
        FoundRequests Found{};
        LoaderOptions Options{};
        // Must be declared before Responses, whose initialiser takes its data pointer and size:
        // members are initialised in declaration order. It must not be resized later, as the arena
        // would keep the old pointer.
        std::vector<uint8_t> Memory = std::vector<uint8_t>(256 * 1024);
        Arena Responses{Memory.data(), ARENA_PHYSICAL, Memory.size()};
        // Physical address, size, path and command line. The first path has a directory and the
        // second has none, and the second command line is empty, so both forms of each string are
        // covered.
        BootModule Modules[2] = {
            {0x172000, 60, Text::Of("tools/boot-module.txt"), Text::Of("alpha beta")},
            {0x174000, 10, Text::Of("second.bin"), Text::Of("")},
        };
        // The firmware's modes, the second with 5:6:5 masks.
        VideoMode Modes[2] = {{640, 320, 200, 15, 5, 10, 5, 5, 5, 0}, {2048, 1024, 768, 16, 5, 11, 6, 5, 5, 0}};
        HandOff Hand{};
        Message Error;

        // Hand stores pointers to Options, Image and Found, so a change a test makes to those
        // members after SetUp is seen by the next answer. What the machine has or lacks is changed
        // in Hand itself.
        void SetUp() override
        {
            ScanRequests(reinterpret_cast<uint8_t *>(&Image), sizeof(Image), Found);
            Hand.Options = &Options;
            Hand.Image = reinterpret_cast<uint8_t *>(&Image);
            Hand.Requests = &Found;
            Hand.KernelCmdline = Text::Of("mortarv1");
            Hand.KernelFile = {0x13f000, 205160, Text::Of("build/kernel.elf"), Text::Of("mortarv1")};
            Hand.Modules = Modules;
            Hand.ModuleCount = 2;
            // 1280 pixels of 4 bytes make the pitch of 5120. After the masks come the EDID's
            // physical address and size, then the list of the two modes above.
            Hand.Framebuffer = {true, 0xfd000000, 1280, 800, 5120, 32, LIMINE_FRAMEBUFFER_RGB, 8, 16, 8, 8, 8, 0,
                                0x51000, 128, Modes, 2};
            Hand.RsdpPhysical = 0xf59d0;
            // Deliberately different from the 0x13f000 of the kernel file, so an answer that mixes
            // up the running kernel and its file is noticed.
            Hand.KernelPhysical = 0xffcd000;
            Hand.KernelVirtual = BASE;
            Hand.TerminalWrite = 0x100122;
        }

        // Returns what AnswerRequests returns. A parse error is recorded as a test failure but
        // does not stop the call, and it goes into a message of its own, so Error holds only what
        // the answering code reports.
        bool Answer(const char *OptionLine = "")
        {
            Message ParseError;
            EXPECT_TRUE(ParseLoaderOptions(Text::Of(OptionLine), Options, ParseError)) << ParseError.CString();
            return AnswerRequests(Hand, Responses, Error);
        }

        // A handed-over (direct-map) address back to the host's pointer.
        template <typename T>
        T *Back(const void *Handed)
        {
            uint64_t Address = reinterpret_cast<uint64_t>(Handed);
            EXPECT_GE(Address, DIRECT_MAP_OFFSET + ARENA_PHYSICAL) << "not a direct-map address into the arena";
            EXPECT_LT(Address, DIRECT_MAP_OFFSET + ARENA_PHYSICAL + Memory.size());
            // The expectations above record a failure and carry on, and ASSERT macros cannot be
            // used in a function that returns a value. The throw is what keeps a bad address from
            // being followed, and GoogleTest reports it as a failed test. A null pointer ends here
            // too, as 0 lies below the range.
            if (Address < DIRECT_MAP_OFFSET + ARENA_PHYSICAL || Address >= DIRECT_MAP_OFFSET + ARENA_PHYSICAL + Memory.size())
                throw std::runtime_error("bad pointer");
            // For example 0xffff800000800040 less the direct-map offset 0xffff800000000000 is
            // physical 0x800040, and less ARENA_PHYSICAL it is 0x40, the offset into Memory.
            return reinterpret_cast<T *>(Memory.data() + (Address - DIRECT_MAP_OFFSET - ARENA_PHYSICAL));
        }
        // Copies up to the terminating zero, so the loader has to have placed a terminated copy of
        // the text in the arena: text left elsewhere makes Back throw.
        std::string String(const char *Handed) { return Back<char>(Handed); }
        // Follows three handed addresses: the response, its array of pointers, and the i-th file.
        // Each has to be a direct-map address into the arena. The index is not checked, so callers
        // compare module_count first.
        limine_file *ModuleFile(uint64_t i) { return Back<limine_file>(Back<limine_file *>(Back<limine_module_response>(Image.Module.response)->modules)[i]); }
    };

    TEST_F(ResponsesFixture, AnswersWithDirectMapPointers)
    {
        ASSERT_TRUE(Answer());
        EXPECT_EQ(Image.Before[2], 3u); // nothing around the requests is touched

        auto *Info = Back<limine_bootloader_info_response>(Image.BootloaderInfo.response);
        EXPECT_EQ(Info->revision, 0u);
        EXPECT_EQ(String(Info->name), "KernelLoader");
        EXPECT_EQ(String(Info->version), "0.1");

        auto *Terminal = Back<limine_terminal_response>(Image.Terminal.response);
        ASSERT_EQ(Terminal->terminal_count, 1u);
        EXPECT_EQ(reinterpret_cast<uint64_t>(Terminal->write), 0x100122u); // physical, not direct-map
        auto *First = Back<limine_terminal>(Back<limine_terminal *>(Terminal->terminals)[0]);
        // 1280 / 9 is 142 with 2 pixels left over, and 800 / 16 is exactly 50 rows. A partial cell
        // at the edge does not count.
        EXPECT_EQ(First->columns, 142u); // 9-pixel cells
        EXPECT_EQ(First->rows, 50u);

        auto *Framebuffers = Back<limine_framebuffer_response>(Image.Framebuffer.response);
        ASSERT_EQ(Framebuffers->framebuffer_count, 1u);
        limine_framebuffer *FirstHanded = Back<limine_framebuffer *>(Framebuffers->framebuffers)[0];
        // Both sides are handed addresses, so they are compared as they are, without Back.
        // Equality means one shared record and not merely an equal copy.
        EXPECT_EQ(First->framebuffer, FirstHanded); // the terminal's is the first record
        auto *Fb = Back<limine_framebuffer>(FirstHanded);
        // The pixels lie at physical 0xfd000000, outside the arena, where Back would throw.
        // Addresses of memory the loader only points at are therefore compared as numbers, here
        // and for the EDID, the RSDP and the files.
        EXPECT_EQ(reinterpret_cast<uint64_t>(Fb->address), 0xffff8000fd000000u);
        EXPECT_EQ(Fb->width, 1280u);
        EXPECT_EQ(Fb->height, 800u);
        EXPECT_EQ(Fb->pitch, 5120u);
        EXPECT_EQ(Fb->bpp, 32);
        EXPECT_EQ(Fb->memory_model, LIMINE_FRAMEBUFFER_RGB);
        EXPECT_EQ(Fb->red_mask_size, 8);
        EXPECT_EQ(Fb->red_mask_shift, 16);
        EXPECT_EQ(Fb->green_mask_shift, 8);
        EXPECT_EQ(Fb->blue_mask_shift, 0);
        EXPECT_EQ(reinterpret_cast<uint64_t>(Fb->edid), DIRECT_MAP_OFFSET + 0x51000);
        EXPECT_EQ(Fb->edid_size, 128u);
        // Revision 1's mode count and list follow the record: the firmware's
        // modes, in its order, as RGB records.
        const auto *Tail = reinterpret_cast<const limine_framebuffer_modes *>(Fb + 1);
        ASSERT_EQ(Tail->mode_count, 2u);
        // The list holds pointers and not records, so it takes one Back for the array and another
        // for each mode.
        auto **ModeList = Back<limine_video_mode *>(Tail->modes);
        for (uint64_t i = 0; i < 2; i++)
        {
            const limine_video_mode *M = Back<limine_video_mode>(ModeList[i]);
            EXPECT_EQ(M->width, Modes[i].Width) << i;
            EXPECT_EQ(M->height, Modes[i].Height) << i;
            EXPECT_EQ(M->pitch, Modes[i].Pitch) << i;
            EXPECT_EQ(M->bpp, Modes[i].BitsPerPixel) << i;
            EXPECT_EQ(M->memory_model, LIMINE_FRAMEBUFFER_RGB) << i;
            EXPECT_EQ(M->red_mask_size, Modes[i].RedSize) << i;
            EXPECT_EQ(M->red_mask_shift, Modes[i].RedShift) << i;
            EXPECT_EQ(M->green_mask_size, Modes[i].GreenSize) << i;
            EXPECT_EQ(M->green_mask_shift, Modes[i].GreenShift) << i;
            EXPECT_EQ(M->blue_mask_size, Modes[i].BlueSize) << i;
            EXPECT_EQ(M->blue_mask_shift, Modes[i].BlueShift) << i;
        }

        EXPECT_NE(Image.EntryPoint.response, nullptr);
        // The result is dropped on purpose: the call is made for its range check, as this response
        // has no field beyond its revision to compare.
        Back<limine_entry_point_response>(Image.EntryPoint.response);

        auto *Address = Back<limine_kernel_address_response>(Image.KernelAddress.response);
        EXPECT_EQ(Address->physical_base, 0xffcd000u);
        EXPECT_EQ(Address->virtual_base, BASE);

        auto *Rsdp = Back<limine_rsdp_response>(Image.Rsdp.response);
        EXPECT_EQ(reinterpret_cast<uint64_t>(Rsdp->address), 0xffff8000000f59d0u);

        auto *KernelFile = Back<limine_file>(Back<limine_kernel_file_response>(Image.KernelFile.response)->kernel_file);
        EXPECT_EQ(reinterpret_cast<uint64_t>(KernelFile->address), DIRECT_MAP_OFFSET + 0x13f000);
        EXPECT_EQ(KernelFile->size, 205160u);
        // The path is rebuilt from the last component alone with a slash in front:
        // build/kernel.elf becomes /kernel.elf. A name without a directory, such as second.bin,
        // just gains the slash.
        EXPECT_EQ(String(KernelFile->path), "/kernel.elf");
        EXPECT_EQ(String(KernelFile->cmdline), "mortarv1");
        EXPECT_EQ(KernelFile->media_type, LIMINE_MEDIA_TYPE_GENERIC);

        auto *Modules = Back<limine_module_response>(Image.Module.response);
        ASSERT_EQ(Modules->module_count, 2u);
        EXPECT_EQ(reinterpret_cast<uint64_t>(ModuleFile(0)->address), DIRECT_MAP_OFFSET + 0x172000);
        EXPECT_EQ(ModuleFile(0)->size, 60u);
        EXPECT_EQ(String(ModuleFile(0)->path), "/boot-module.txt");
        EXPECT_EQ(String(ModuleFile(0)->cmdline), "alpha beta");
        EXPECT_EQ(String(ModuleFile(1)->path), "/second.bin");
        EXPECT_EQ(String(ModuleFile(1)->cmdline), "");

        EXPECT_EQ(Back<limine_hhdm_response>(Image.Hhdm.response)->offset, DIRECT_MAP_OFFSET);
    }

    // The revisions a Limine 4.x bootloader answers with.
    TEST_F(ResponsesFixture, SomeResponsesAreRevisionOne)
    {
        ASSERT_TRUE(Answer());
        // The memory map's response is not among these, because AnswerRequests leaves that request
        // to AnswerMemmap.
        const std::pair<void *, uint64_t> Cases[] = {
            {Image.BootloaderInfo.response, 0}, {Image.Terminal.response, 1}, {Image.Framebuffer.response, 1},
            {Image.EntryPoint.response, 0},     {Image.KernelAddress.response, 0}, {Image.Rsdp.response, 0},
            {Image.KernelFile.response, 0},     {Image.Module.response, 1},     {Image.Hhdm.response, 0},
        };
        for (auto [Response, Revision] : Cases)
        {
            ASSERT_NE(Response, nullptr);
            // Limine responses begin with their 64-bit revision, so it can be read here without
            // knowing which response this is.
            EXPECT_EQ(*Back<uint64_t>(Response), Revision);
        }
    }

    // From series 5 on there is no terminal at all; from 7 on the module
    // response is revision 2. The rest stays.
    TEST_F(ResponsesFixture, EachSeriesAnswersWithItsRevisions)
    {
        struct Case
        {
            const char *Options;
            bool Terminal;
            uint64_t ModuleRevision;
        } Cases[] = {{"series=4", true, 1}, {"series=5", false, 1}, {"series=7", false, 2}, {"series=8", false, 2}};
        for (const Case &C : Cases)
        {
            // Without a fresh image the terminal pointer from series=4 would still be there when
            // series=5 expects none.
            Image = KernelRequests{};
            ScanRequests(reinterpret_cast<uint8_t *>(&Image), sizeof(Image), Found);
            // A new arena over the same memory starts empty again, so the cases do not use up the
            // space between them.
            Responses = Arena{Memory.data(), ARENA_PHYSICAL, Memory.size()};
            ASSERT_TRUE(Answer(C.Options)) << C.Options;
            EXPECT_EQ(Image.Terminal.response != nullptr, C.Terminal) << C.Options;
            ASSERT_NE(Image.Module.response, nullptr);
            EXPECT_EQ(*Back<uint64_t>(Image.Module.response), C.ModuleRevision) << C.Options;
            EXPECT_EQ(*Back<uint64_t>(Image.Framebuffer.response), 1u) << C.Options;
            EXPECT_NE(Image.Hhdm.response, nullptr) << C.Options;
        }
    }

    TEST_F(ResponsesFixture, NoEdidIsANullPointerAndSizeZero)
    {
        // Only the address is cleared and the size in Hand stays 128, so the answer has to derive
        // the zero size from the missing address and not copy the field.
        Hand.Framebuffer.EdidPhysical = 0;
        ASSERT_TRUE(Answer());
        auto *Framebuffers = Back<limine_framebuffer_response>(Image.Framebuffer.response);
        auto *Fb = Back<limine_framebuffer>(Back<limine_framebuffer *>(Framebuffers->framebuffers)[0]);
        EXPECT_EQ(Fb->edid, nullptr);
        EXPECT_EQ(Fb->edid_size, 0u);
    }

    TEST_F(ResponsesFixture, WithholdingOneLeavesOnlyIt)
    {
        // Each request's response pointer, by the option's name.
        auto Pointer = [](KernelRequests &R, const std::string &Name) -> void * {
            if (Name == "bootloader-info") return R.BootloaderInfo.response;
            if (Name == "terminal") return R.Terminal.response;
            if (Name == "framebuffer") return R.Framebuffer.response;
            if (Name == "entry-point") return R.EntryPoint.response;
            if (Name == "kernel-address") return R.KernelAddress.response;
            if (Name == "rsdp") return R.Rsdp.response;
            if (Name == "kernel-file") return R.KernelFile.response;
            if (Name == "module") return R.Module.response;
            if (Name == "hhdm") return R.Hhdm.response;
            // Reached when a name in the list below has no branch above. The null returned would
            // otherwise pass for a withheld response.
            ADD_FAILURE() << Name;
            return nullptr;
        };
        const char *Names[] = {"bootloader-info", "terminal", "framebuffer", "entry-point", "kernel-address",
                               "rsdp", "kernel-file", "module", "hhdm"};
        for (const char *Withheld : Names)
        {
            KernelRequests Fresh;
            // Clears the pointers of the previous round, in which all but one response was
            // answered.
            Image = Fresh;
            Responses = Arena(Memory.data(), ARENA_PHYSICAL, Memory.size());
            ASSERT_TRUE(Answer(("withhold=" + std::string(Withheld)).c_str()));
            for (const char *Other : Names)
            {
                // Checks both directions at once: the withheld response must be null and each
                // other one must not be. This also needs every Answer to start from default
                // options, because a withhold kept from an earlier round would leave two of them
                // null.
                EXPECT_EQ(Pointer(Image, Other) == nullptr, std::string(Other) == Withheld) << Withheld << ": " << Other;
            }
        }
    }

    TEST_F(ResponsesFixture, ZeroCountKeepsTheResponse)
    {
        // Zero count differs from withholding: the response is there and its other fields are
        // filled in, as the terminal's write address shows, while the count says there is nothing
        // in the list.
        ASSERT_TRUE(Answer("zero-count=terminal,framebuffer,module"));
        auto *Terminal = Back<limine_terminal_response>(Image.Terminal.response);
        EXPECT_EQ(Terminal->terminal_count, 0u);
        EXPECT_EQ(reinterpret_cast<uint64_t>(Terminal->write), 0x100122u);
        EXPECT_EQ(Back<limine_framebuffer_response>(Image.Framebuffer.response)->framebuffer_count, 0u);
        EXPECT_EQ(Back<limine_module_response>(Image.Module.response)->module_count, 0u);
        EXPECT_NE(Image.KernelFile.response, nullptr);
    }

    TEST_F(ResponsesFixture, CountedOptionsRepeatTheRealOnes)
    {
        // Two modules and one framebuffer are given, so entry i repeats module i % 2. Seventeen is
        // odd, which makes the last entry, 16, the first module again.
        ASSERT_TRUE(Answer("modules=17 framebuffers=17"));
        auto *Modules = Back<limine_module_response>(Image.Module.response);
        ASSERT_EQ(Modules->module_count, 17u);
        for (uint64_t i = 0; i < 17; i++)
        {
            EXPECT_EQ(String(ModuleFile(i)->path), i % 2 ? "/second.bin" : "/boot-module.txt") << i;
            EXPECT_EQ(reinterpret_cast<uint64_t>(ModuleFile(i)->address), DIRECT_MAP_OFFSET + (i % 2 ? 0x174000 : 0x172000)) << i;
        }
        auto *Framebuffers = Back<limine_framebuffer_response>(Image.Framebuffer.response);
        ASSERT_EQ(Framebuffers->framebuffer_count, 17u);
        auto **List = Back<limine_framebuffer *>(Framebuffers->framebuffers);
        // Starts at 1 because record 0 is the one the others are compared with. The byte
        // comparison covers the pointers too, so the copies have to name the same pixels, EDID and
        // mode list as record 0, though each lies at an address of its own.
        for (uint64_t i = 1; i < 17; i++)
        {
            EXPECT_NE(List[i], List[0]) << "a record of its own";
            // The whole revision-1 record, the mode list included.
            EXPECT_EQ(std::memcmp(Back<limine_framebuffer>(List[i]), Back<limine_framebuffer>(List[0]),
                                  sizeof(limine_framebuffer) + sizeof(limine_framebuffer_modes)), 0) << i;
        }
    }

    // The mode's own layout reaches the kernel: a 16-bit 5:6:5 mode, and an
    // 8-bit palette mode that has no masks and is not RGB.
    TEST_F(ResponsesFixture, TheFramebufferCarriesItsModesMasks)
    {
        // The 24-bit case has red on top at shift 16 and the 32-bit case has it at shift 0, so
        // masks that are assumed from the depth instead of copied would fail one of them.
        struct Case
        {
            uint16_t Bpp;
            uint8_t Model, RedSize, RedShift, GreenSize, GreenShift, BlueSize, BlueShift;
        } const Cases[] = {
            {16, LIMINE_FRAMEBUFFER_RGB, 5, 11, 6, 5, 5, 0},
            {24, LIMINE_FRAMEBUFFER_RGB, 8, 16, 8, 8, 8, 0},
            {32, LIMINE_FRAMEBUFFER_RGB, 8, 0, 8, 8, 8, 16},
            {8, 0, 0, 0, 0, 0, 0, 0},
        };
        for (const Case &C : Cases)
        {
            Responses = Arena{Memory.data(), ARENA_PHYSICAL, Memory.size()};
            // A reference into Hand, so what is set here stays for the next case. Each case sets
            // the depth, the model and all six mask fields, and so nothing is carried over. Width
            // and pitch stay as SetUp left them and are not looked at.
            FramebufferMode &M = Hand.Framebuffer;
            M.BitsPerPixel = C.Bpp;
            M.MemoryModel = C.Model;
            M.RedSize = C.RedSize, M.RedShift = C.RedShift, M.GreenSize = C.GreenSize;
            M.GreenShift = C.GreenShift, M.BlueSize = C.BlueSize, M.BlueShift = C.BlueShift;
            ASSERT_TRUE(Answer());
            auto *Framebuffers = Back<limine_framebuffer_response>(Image.Framebuffer.response);
            auto *Fb = Back<limine_framebuffer>(Back<limine_framebuffer *>(Framebuffers->framebuffers)[0]);
            EXPECT_EQ(Fb->bpp, C.Bpp);
            EXPECT_EQ(Fb->memory_model, C.Model) << C.Bpp;
            // Compared as int vectors so that a failure prints all six values as numbers; uint8_t
            // values would print as characters.
            EXPECT_EQ(std::vector<int>({Fb->red_mask_size, Fb->red_mask_shift, Fb->green_mask_size, Fb->green_mask_shift,
                                        Fb->blue_mask_size, Fb->blue_mask_shift}),
                      std::vector<int>({C.RedSize, C.RedShift, C.GreenSize, C.GreenShift, C.BlueSize, C.BlueShift}))
                << C.Bpp;
        }
    }

    // fb-address= changes framebuffer 0's address alone: the others, the
    // terminal's record and the mode list are as without it.
    TEST_F(ResponsesFixture, FbAddressOptionChangesOnlyTheFirst)
    {
        // The option's value is used as it stands, with no direct-map offset added to it. The
        // repeated records keep the address made from 0xfd000000.
        ASSERT_TRUE(Answer("fb-address=0xffff900000000000 framebuffers=3"));
        auto *Framebuffers = Back<limine_framebuffer_response>(Image.Framebuffer.response);
        ASSERT_EQ(Framebuffers->framebuffer_count, 3u);
        auto **List = Back<limine_framebuffer *>(Framebuffers->framebuffers);
        EXPECT_EQ(reinterpret_cast<uint64_t>(Back<limine_framebuffer>(List[0])->address), 0xffff900000000000u);
        for (int i = 1; i < 3; i++)
            EXPECT_EQ(reinterpret_cast<uint64_t>(Back<limine_framebuffer>(List[i])->address), 0xffff8000fd000000u) << i;
        EXPECT_EQ(Back<limine_framebuffer>(List[0])->width, 1280u);
    }

    // The terminal's and framebuffer's records go where the display's
    // responses lie; everything else stays in the first arena.
    TEST_F(ResponsesFixture, DisplayResponsesGoToTheirOwnArena)
    {
        // Well clear of the first arena, which ends at 0x800000 + 0x40000 = 0x840000, so an
        // address can belong to only one of the two.
        constexpr uint64_t DISPLAY_PHYSICAL = 0x9000000;
        std::vector<uint8_t> DisplayMemory(0xa000);
        Arena Display(DisplayMemory.data(), DISPLAY_PHYSICAL, DisplayMemory.size());
        // Calls the form with a separate display arena directly, since Answer uses the one with a
        // single arena. No option line is parsed, so the options are the defaults.
        ASSERT_TRUE(AnswerRequests(Hand, Responses, Display, Error)) << Error.CString();
        // A null pointer is not in the display arena either: the subtraction wraps to
        // 0x800000000000, far above its end. The two EXPECT_TRUE checks below therefore also prove
        // that there is an answer.
        auto InDisplay = [&](const volatile void *Handed) {
            uint64_t Address = reinterpret_cast<uint64_t>(Handed) - DIRECT_MAP_OFFSET;
            return Address >= DISPLAY_PHYSICAL && Address < DISPLAY_PHYSICAL + DisplayMemory.size();
        };
        EXPECT_TRUE(InDisplay(Image.Terminal.response));
        EXPECT_TRUE(InDisplay(Image.Framebuffer.response));
        EXPECT_FALSE(InDisplay(Image.Module.response));
        EXPECT_FALSE(InDisplay(Image.BootloaderInfo.response));
        // EXPECT_FALSE above would also hold for a null pointer. Back throws unless the response
        // really lies in the first arena.
        Back<limine_module_response>(Image.Module.response);
    }

    TEST_F(ResponsesFixture, DisplayArenaTooSmallIsARefusal)
    {
        // The first arena keeps its full 256 KiB, so the refusal can come only from the display
        // arena. The message is the same as for the first one.
        std::vector<uint8_t> DisplayMemory(200);
        Arena Display(DisplayMemory.data(), 0x9000000, DisplayMemory.size());
        EXPECT_FALSE(AnswerRequests(Hand, Responses, Display, Error));
        EXPECT_STREQ(Error.CString(), "loader: out of memory for the responses");
    }

    TEST_F(ResponsesFixture, NoneOfACountIsStillAValidList)
    {
        ASSERT_TRUE(Answer("modules=0 framebuffers=0"));
        EXPECT_EQ(Back<limine_module_response>(Image.Module.response)->module_count, 0u);
        EXPECT_EQ(Back<limine_framebuffer_response>(Image.Framebuffer.response)->framebuffer_count, 0u);
        // The terminal still knows its framebuffer.
        auto *Terminal = Back<limine_terminal_response>(Image.Terminal.response);
        // The list is empty, yet framebuffer 0's record is still made, because the terminal points
        // at it. Leaving the record out for a count of 0 would break the terminal's answer.
        EXPECT_NE(Back<limine_terminal>(Back<limine_terminal *>(Terminal->terminals)[0])->framebuffer, nullptr);
    }

    TEST_F(ResponsesFixture, NothingToRepeatIsARefusal)
    {
        // The repeats are taken in turn from the given modules, and with none there is nothing to
        // take. Without the modules= option the same machine is answered with an empty list, as
        // the next test shows.
        Hand.ModuleCount = 0;
        EXPECT_FALSE(Answer("modules=3"));
        EXPECT_STREQ(Error.CString(), "loader: modules=N needs at least one module to repeat");
    }

    TEST_F(ResponsesFixture, NoModulesGivenIsAnEmptyList)
    {
        Hand.ModuleCount = 0;
        ASSERT_TRUE(Answer());
        EXPECT_EQ(Back<limine_module_response>(Image.Module.response)->module_count, 0u);
    }

    TEST_F(ResponsesFixture, LongStringsHaveTheirExactLengths)
    {
        // The sizes are lengths without the terminating zero. The prefixes show that the padding
        // follows the real text, and the space in "mortarv1 " and "alpha beta " that it starts as
        // a new word, leaving the real arguments intact.
        ASSERT_TRUE(Answer("long-bootloader-name long-bootloader-version long-cmdline long-module-path long-module-cmdline"));
        auto *Info = Back<limine_bootloader_info_response>(Image.BootloaderInfo.response);
        EXPECT_EQ(String(Info->name).size(), 300u);
        EXPECT_EQ(String(Info->name).substr(0, 12), "KernelLoader");
        EXPECT_EQ(String(Info->version).size(), 100u);
        auto *KernelFile = Back<limine_file>(Back<limine_kernel_file_response>(Image.KernelFile.response)->kernel_file);
        EXPECT_EQ(String(KernelFile->cmdline).size(), 300u);
        EXPECT_EQ(String(KernelFile->cmdline).substr(0, 9), "mortarv1 ");
        EXPECT_EQ(String(KernelFile->path), "/kernel.elf");
        EXPECT_EQ(String(ModuleFile(0)->path).size(), 300u);
        EXPECT_EQ(String(ModuleFile(0)->path).substr(0, 16), "/boot-module.txt");
        EXPECT_EQ(String(ModuleFile(0)->cmdline).size(), 300u);
        EXPECT_EQ(String(ModuleFile(0)->cmdline).substr(0, 11), "alpha beta ");
        // Only the first module's.
        EXPECT_EQ(String(ModuleFile(1)->path), "/second.bin");
        EXPECT_EQ(String(ModuleFile(1)->cmdline), "");
    }

    TEST_F(ResponsesFixture, NullOptionsAnswerWithNullPointers)
    {
        ASSERT_TRUE(Answer("null-rsdp-address null-kernel-file"));
        // The response is present and only the pointer in it is null. It is compared directly,
        // since Back throws on null.
        EXPECT_EQ(Back<limine_rsdp_response>(Image.Rsdp.response)->address, nullptr);
        EXPECT_EQ(Back<limine_kernel_file_response>(Image.KernelFile.response)->kernel_file, nullptr);
    }

    TEST_F(ResponsesFixture, WhatTheMachineLacksIsNotAnswered)
    {
        // Zero is how Hand says that there is no RSDP. It must lead to no response at all, and not
        // to the direct-map address of physical 0.
        Hand.RsdpPhysical = 0;
        Hand.Framebuffer.Present = false;
        // BIOS: the firmware's text mode
        Hand.TextModeTerminal = true;
        ASSERT_TRUE(Answer());
        EXPECT_EQ(Image.Rsdp.response, nullptr);
        EXPECT_EQ(Image.Framebuffer.response, nullptr);
        auto *Terminal = Back<limine_terminal_response>(Image.Terminal.response);
        auto *First = Back<limine_terminal>(Back<limine_terminal *>(Terminal->terminals)[0]);
        EXPECT_EQ(First->framebuffer, nullptr);
        // Text mode has a fixed grid of 80 by 25 cells, as there are no pixels to divide by the
        // cell size.
        EXPECT_EQ(First->columns, 80u);
        EXPECT_EQ(First->rows, 25u);
    }

    // The terminal's cells fill what the margin leaves; a margin that
    // leaves no cell is refused, not handed over as a terminal of 0 cells.
    TEST_F(ResponsesFixture, TermMarginShrinksTheTerminalGrid)
    {
        // The margin is taken off on both sides: (1280 - 2 * 64) / 9 = 128 columns and (800 - 2 *
        // 64) / 16 = 42 rows.
        ASSERT_TRUE(Answer("term-margin=64"));
        auto *Terminal = Back<limine_terminal_response>(Image.Terminal.response);
        auto *First = Back<limine_terminal>(Back<limine_terminal *>(Terminal->terminals)[0]);
        EXPECT_EQ(First->columns, 128u);
        EXPECT_EQ(First->rows, 42u);

        // The first answer left a terminal pointer in the image. It has to go, so that the null
        // checked at the end shows what the refused call did.
        KernelRequests Fresh;
        Image = Fresh;
        // Here 1280 - 800 leaves 480 pixels for columns but 800 - 800 leaves none for rows. One
        // empty direction is enough for a refusal.
        EXPECT_FALSE(Answer("term-margin=400"));
        EXPECT_STREQ(Error.CString(), "loader: term-margin=400 leaves no terminal cell on the 1280x800 framebuffer");
        EXPECT_EQ(Image.Terminal.response, nullptr);
    }

    // UEFI without GOP: no framebuffer, and no terminal, which would have
    // nothing to write to; the rest as ever.
    TEST_F(ResponsesFixture, NoFramebufferNorTextModeNoTerminal)
    {
        // Both have to be off: text mode alone would still give an 80 by 25 terminal, as
        // WhatTheMachineLacksIsNotAnswered shows.
        Hand.Framebuffer.Present = false;
        Hand.TextModeTerminal = false;
        ASSERT_TRUE(Answer());
        EXPECT_EQ(Image.Terminal.response, nullptr);
        EXPECT_EQ(Image.Framebuffer.response, nullptr);
        EXPECT_NE(Image.Hhdm.response, nullptr);
        EXPECT_NE(Image.Module.response, nullptr);
        // With a framebuffer the terminal is drawn on it, text mode or not.
        for (bool TextMode : {false, true})
        {
            Image = KernelRequests{};
            Hand.Framebuffer.Present = true;
            Hand.TextModeTerminal = TextMode;
            ASSERT_TRUE(Answer());
            auto *Terminal = Back<limine_terminal_response>(Image.Terminal.response);
            EXPECT_NE(Back<limine_terminal>(Back<limine_terminal *>(Terminal->terminals)[0])->framebuffer, nullptr);
        }
    }

    TEST_F(ResponsesFixture, ARequestTheImageDoesNotCarryIsLeftAlone)
    {
        // The request's bytes are still in the image, but answering goes by Found and does not
        // search again.
        Found.Present[int(Request::Hhdm)] = false;
        ASSERT_TRUE(Answer());
        EXPECT_EQ(Image.Hhdm.response, nullptr);
    }

    TEST_F(ResponsesFixture, ATooSmallArenaIsARefusalNotAHalfAnswer)
    {
        // The same host memory with a limit of 200 bytes: the arena's size is what counts, not the
        // room behind it.
        Responses = Arena(Memory.data(), ARENA_PHYSICAL, 200);
        EXPECT_FALSE(Answer());
        EXPECT_STREQ(Error.CString(), "loader: out of memory for the responses");
    }

    // Returns a fresh map on each call, so a test can hold an untouched one beside the one it
    // hands over. At 256 MiB the firmware gives seven entries. The claim takes the front of the
    // range at 0x100000 and leaves the rest from 0x13e000 on, which makes the 8 entries that a
    // later refusal names.
    MemoryMapBuilder QemuMap()
    {
        MemoryMapBuilder Map = QemuFirmwareMap();
        Map.Normalize();
        Map.Claim(0x100000, 0x3e000, 5);
        return Map;
    }

    // Copies the entries out of the arena in the order of the pointer list, which is the order a
    // kernel sees. It needs a response: when the map was withheld or refused, Back throws.
    std::vector<limine_memmap_entry> Handed(ResponsesFixture &F)
    {
        std::vector<limine_memmap_entry> Out;
        auto *Response = F.Back<limine_memmap_response>(F.Image.Memmap.response);
        auto **List = F.Back<limine_memmap_entry *>(Response->entries);
        for (uint64_t i = 0; i < Response->entry_count; i++)
            Out.push_back(*F.Back<limine_memmap_entry>(List[i]));
        return Out;
    }

    TEST_F(ResponsesFixture, TheMemoryMapIsHandedAsBuilt)
    {
        ASSERT_TRUE(Answer());
        MemoryMapBuilder Map = QemuMap();
        ASSERT_TRUE(AnswerMemmap(Hand, Responses, Map, Error)) << Error.CString();
        std::vector<limine_memmap_entry> E = Handed(*this);
        // Checked with ASSERT because the loop indexes Map by the handed entries' positions.
        ASSERT_EQ(E.size(), uint64_t(Map.Size()));
        for (size_t i = 0; i < E.size(); i++)
        {
            EXPECT_EQ(E[i].base, Map[int(i)].Base);
            EXPECT_EQ(E[i].length, Map[int(i)].Length);
            EXPECT_EQ(E[i].type, Map[int(i)].Type);
        }
    }

    TEST_F(ResponsesFixture, MemoryMapOptionsAddOnlyHarmlessEntries)
    {
        // The counts include the real entries and the one of unknown type. For 256 that is 8 + 1,
        // which leaves 247 to be added as filler.
        for (uint64_t Wanted : {256, 257, 1024})
        {
            Image = KernelRequests{};
            Responses = Arena(Memory.data(), ARENA_PHYSICAL, Memory.size());
            ASSERT_TRUE(Answer(("memmap-unknown-type memmap-entries=" + std::to_string(Wanted)).c_str()));
            // Kept apart from the map given to AnswerMemmap, so the comparison below rests on what
            // was there before the call.
            MemoryMapBuilder Original = QemuMap();
            MemoryMapBuilder Map = QemuMap();
            ASSERT_TRUE(AnswerMemmap(Hand, Responses, Map, Error)) << Error.CString();
            std::vector<limine_memmap_entry> E = Handed(*this);
            ASSERT_EQ(E.size(), Wanted);
            int Unknown = 0;
            size_t Kept = 0;
            for (size_t i = 0; i < E.size(); i++)
            {
                if (i)
                {
                    // Comparing neighbours is enough: if each entry ends at or before the start of
                    // the next, the whole list is sorted and free of overlaps. Touching entries
                    // are allowed.
                    EXPECT_LE(E[i - 1].base + E[i - 1].length, E[i].base) << "sorted, no overlap: " << i;
                }
                Unknown += E[i].type == 9;
                // Kept is the next real entry to look for. Both lists are in address order, so one
                // pass finds them all, and whatever does not match in base, length and type must
                // be an addition. An altered or swapped real entry would leave Kept short at the
                // end.
                if (Kept < size_t(Original.Size()) && E[i].base == Original[int(Kept)].Base &&
                    E[i].length == Original[int(Kept)].Length && E[i].type == Original[int(Kept)].Type)
                    Kept++;
                else
                {
                    EXPECT_TRUE(E[i].type == 1 || E[i].type == 9) << i; // never usable
                    EXPECT_LT(E[i].base + E[i].length, 1ull << 32) << i;
                }
            }
            EXPECT_EQ(Unknown, 1);
            EXPECT_EQ(Kept, size_t(Original.Size())) << "every real entry is still there, in order";
        }
    }

    // Takes the memory map's storage as the loader does, adds Extra entries
    // (as the rest of the hand-over may), and answers the map there: how
    // many entries were handed, 0 when they did not fit.
    uint64_t HandedFromStorage(ResponsesFixture &F, MemoryMapBuilder Map, int Extra)
    {
        // Taken before the storage is allocated, since that can itself add entries to the map.
        // Those then count towards Extra, and the final total is Before + Extra whichever way it
        // was reached. Map is a copy, so the caller's stays as it was.
        int Before = Map.Size();
        uint64_t Size;
        // Gives the storage's physical address and sets Size; 0 means there was no room. Size is
        // fixed here, before the Extra entries exist, so it has to allow for them already.
        uint64_t Physical = AllocateMemmapStorage(Map, F.Options, Size);
        if (!Physical)
            return 0;
        // Apart from one another and above everything else.
        while (Map.Size() < Before + Extra)
            Map.AddRaw(0x100000000000 + uint64_t(Map.Size()) * 0x2000, 0x1000, LIMINE_MEMMAP_RESERVED);
        // Host memory of exactly the allocated size stands for that physical range, so a storage
        // that is too small makes AnswerMemmap fail instead of borrowing space.
        std::vector<uint8_t> Storage(Size);
        Arena Memory(Storage.data(), Physical, Size);
        F.Image = KernelRequests{};
        if (!AnswerMemmap(F.Hand, Memory, Map, F.Error))
            return 0;
        // Back knows only the fixture's arena, so the address is translated by hand for this
        // storage. The count is read before Storage goes out of scope.
        uint64_t Offset = reinterpret_cast<uint64_t>(F.Image.Memmap.response) - DIRECT_MAP_OFFSET - Physical;
        return reinterpret_cast<const limine_memmap_response *>(Storage.data() + Offset)->entry_count;
    }

    // At every count the loader can reach: the entries the map has when the
    // storage is taken and the three it may gain after, or as many as
    // memmap-entries asks for (from as many as the map already has with the
    // storage and the unknown type's entry).
    TEST_F(ResponsesFixture, TheMemmapStorageHoldsTheMapAtEveryCount)
    {
        // Grows the map by one entry per round, from 8 to three below the builder's capacity. The
        // options are still the defaults here, so the handed count is the map's own size.
        MemoryMapBuilder Map = QemuMap();
        while (Map.Size() + 3 <= MemoryMapBuilder::Capacity)
        {
            ASSERT_EQ(HandedFromStorage(*this, Map, 3), uint64_t(Map.Size()) + 3) << Map.Size() << " " << Error.CString();
            // The base comes from the current size, which only grows, so no two added entries
            // share an address: at size 8 it is 0x100000010000, at size 9 0x100000012000, with a
            // 0x1000 gap between them.
            Map.AddRaw(0x100000000000 + uint64_t(Map.Size()) * 0x2000, 0x1000, LIMINE_MEMMAP_RESERVED);
        }
        // Set directly and not through an option line, so that the loop can step the count.
        // HandedFromStorage and AnswerMemmap both read this same Options object, the latter
        // through Hand.
        Options.MemmapUnknownType = true;
        Options.HasMemmapEntries = true;
        // Starts at 8 + 3 = 11, since a count below what the map already holds would be refused.
        // The requested count includes the unknown type's entry, so the result has to equal it
        // exactly.
        for (Options.MemmapEntries = uint64_t(QemuMap().Size()) + 3; Options.MemmapEntries <= MAX_MEMMAP_ENTRIES_OPTION;
             Options.MemmapEntries++)
            ASSERT_EQ(HandedFromStorage(*this, QemuMap(), 0), Options.MemmapEntries) << Error.CString();
    }

    TEST_F(ResponsesFixture, TooFewMemoryMapEntriesAreRefused)
    {
        // Parsing and AnswerRequests succeed, because the number of entries is known only once
        // AnswerMemmap has the map.
        ASSERT_TRUE(Answer("memmap-entries=3"));
        MemoryMapBuilder Map = QemuMap();
        EXPECT_FALSE(AnswerMemmap(Hand, Responses, Map, Error));
        EXPECT_STREQ(Error.CString(), "loader: memmap-entries=3 is fewer than the 8 entries of the memory map");
        EXPECT_EQ(Image.Memmap.response, nullptr);
    }

    TEST_F(ResponsesFixture, ZeroCountAndWithheldMemoryMaps)
    {
        ASSERT_TRUE(Answer("zero-count=memmap"));
        MemoryMapBuilder Map = QemuMap();
        ASSERT_TRUE(AnswerMemmap(Hand, Responses, Map, Error));
        EXPECT_EQ(Back<limine_memmap_response>(Image.Memmap.response)->entry_count, 0u);

        // Removes the pointer of the zero-count answer, which would otherwise hide whether the
        // withheld one was left out.
        Image = KernelRequests{};
        ASSERT_TRUE(Answer("withhold=memmap"));
        MemoryMapBuilder Other = QemuMap();
        // Withholding is no error: the call still returns true and simply leaves the request
        // unanswered.
        ASSERT_TRUE(AnswerMemmap(Hand, Responses, Other, Error));
        EXPECT_EQ(Image.Memmap.response, nullptr);
    }
}

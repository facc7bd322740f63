// The boot record built from responses of any shape the protocol allows:
// any counts (up to 2^64), long and unterminated strings, an absent
// bootloader-info response. Every array and string lives in a heap block
// of exactly its size, so a read past what the bootloader handed over is
// an AddressSanitizer report.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../arch/amd64/BootRecord.hpp"
#include "FuzzCheck.hpp"
#include <FakeHardware.hpp>

namespace
{
    // A string of the input for a field of FieldSize bytes; what the field
    // must end up holding is kept next to it.
    struct FuzzString
    {
        // The block the response points into. It may lack a terminator, and it stays at its
        // address when the FuzzString itself is moved.
        std::unique_ptr<char[]> Storage;
        std::string Expected;
    };

    // Draws a string and works out what a field of FieldSize bytes must hold after the copy. The
    // result covers null, empty, short, exactly fitting and overlong texts, up to 16 characters
    // more than the field's size.
    FuzzString MakeString(FuzzedDataProvider &In, size_t FieldSize)
    {
        FuzzString S;
        // An exhausted input yields 0 here, so strings drawn after the data has run out are null.
        if (In.ConsumeIntegralInRange<int>(0, 15) == 0)
            return S; // null: the field is empty
        const size_t Length = In.ConsumeIntegralInRange<size_t>(0, FieldSize + 16);
        std::string Text = In.ConsumeBytesAsString(Length);
        // The input may hold fewer than Length bytes; padding keeps the text at the length the
        // block is sized for.
        Text.resize(Length, 'x');
        std::replace(Text.begin(), Text.end(), '\n', ' ');
        // A text at least as long as the field may stop without its
        // terminator: the copy must not look past what it keeps.
        const bool Terminated = Length < FieldSize - 1 || In.ConsumeBool();
        // Terminated adds one byte or none, so without a terminator the block ends right after the
        // last character and one read further is reported.
        S.Storage = std::make_unique<char[]>(Length + Terminated);
        std::memcpy(S.Storage.get(), Text.data(), Length);
        if (Terminated)
            S.Storage[Length] = '\0';
        // A zero byte inside the text ends it early: "ab", a zero and "cd" must arrive as "ab".
        // The length is taken from Text, which is terminated even when Storage is not. The cap of
        // FieldSize - 1 leaves room for the field's own terminator.
        S.Expected = Text.substr(0, std::min(std::strlen(Text.c_str()), FieldSize - 1));
        return S;
    }

    // Compares a field of the record with the Expected text of its source string. What names the
    // field in the failure message.
    void CheckField(const char *Field, size_t FieldSize, const FuzzString &S, const char *What)
    {
        // strnlen stops at the field's end, so a missing terminator shows up as Kept == FieldSize
        // instead of a read into the next member.
        const size_t Kept = strnlen(Field, FieldSize);
        FUZZ_CHECK(Kept < FieldSize, "%s is not terminated inside its field", What);
        FUZZ_CHECK(std::string(Field, Kept) == S.Expected, "%s holds \"%.*s\", not the first %zu characters", What,
                   static_cast<int>(Kept), Field, S.Expected.size());
    }

    // Looks at every byte, padding included, so a slot passes only if it was cleared as raw
    // memory.
    bool AllZero(const void *From, size_t Bytes)
    {
        const auto *P = static_cast<const unsigned char *>(From);
        for (size_t i = 0; i < Bytes; i++)
            if (P[i])
                return false;
        return true;
    }

    // Warning lines that end in Text. The strings the record logs may hold
    // the same words, but no line break (MakeString leaves none), so they
    // cannot start a line of their own.
    size_t WarningCount(const std::string &Text)
    {
        size_t Count = 0;
        // rfind at position 0 is a starts-with test. The size comparison must come before
        // compare(), whose start position would otherwise wrap for a line shorter than Text and
        // throw.
        for (const std::string &Line : FakeHardware::SerialLines())
            Count += Line.rfind("WARN |", 0) == 0 && Line.size() >= Text.size() &&
                     Line.compare(Line.size() - Text.size(), Text.size(), Text) == 0;
        return Count;
    }

    // Adding 2^47 wraps modulo 2^64 and equals subtracting 0xffff800000000000: 0xffff800000001000
    // becomes 0x1000. Any input has a defined result, so arbitrary addresses can be checked too.
    uint64_t ToPhysical(uint64_t DirectMapped) { return DirectMapped + 0x0000800000000000ULL; }

    // At least one of each counted list (the hand-off refuses zero first).
    uint64_t ListCount(FuzzedDataProvider &In, uint64_t Limit)
    {
        const uint64_t Count = FuzzCount(In, Limit);
        return Count ? Count : 1;
    }
}

// Draws one set of responses, runs both building steps over a dirty record and compares every part
// of the result with the sources. The order of the draws decides what an input means, so moving
// one changes how saved inputs are read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    FuzzedDataProvider In(Data, Size);
    FakeHardware::Reset();

    // Framebuffers: a list of exactly the pointers the record can take.
    const uint64_t FramebufferCount = ListCount(In, MAX_FRAMEBUFFERS);
    const size_t Framebuffers = std::min<uint64_t>(FramebufferCount, MAX_FRAMEBUFFERS);
    // Sized once and never grown, because the list below keeps pointers to the elements.
    std::vector<limine_framebuffer> FramebufferRecords(Framebuffers);
    auto FramebufferList = std::make_unique<limine_framebuffer *[]>(Framebuffers);
    for (size_t i = 0; i < Framebuffers; i++)
    {
        // An input that runs short leaves the remaining bytes zero. The pointers among these
        // fields are arbitrary values, so they may be copied but not followed.
        In.ConsumeData(&FramebufferRecords[i], sizeof(limine_framebuffer));
        FramebufferList[i] = &FramebufferRecords[i];
    }
    // The response carries the full count while the list holds only the clipped number of
    // pointers. A builder that trusted a count of MAX_FRAMEBUFFERS + 1 would read past the list's
    // block.
    limine_framebuffer_response FramebufferResponse{0, FramebufferCount, FramebufferList.get()};

    const uint64_t EntryCount = ListCount(In, MAX_MEMORY_ENTRIES);
    const size_t Entries = std::min<uint64_t>(EntryCount, MAX_MEMORY_ENTRIES);
    std::vector<limine_memmap_entry> EntryRecords(Entries);
    auto EntryList = std::make_unique<limine_memmap_entry *[]>(Entries);
    for (size_t i = 0; i < Entries; i++)
    {
        In.ConsumeData(&EntryRecords[i], sizeof(limine_memmap_entry));
        // Reduced types run from 0 to 9, so 8 and 9 still exercise the fall back to Unknown: 27
        // becomes 7 and is kept, 28 becomes 8 and is not. Without the reduction a random 64-bit
        // type would nearly always be Unknown.
        if (In.ConsumeBool())
            EntryRecords[i].type %= 10; // mostly types the record knows
        EntryList[i] = &EntryRecords[i];
    }
    limine_memmap_response MemmapResponse{0, EntryCount, EntryList.get()};

    const uint64_t ModuleCount = ListCount(In, MAX_MODULES);
    const size_t Modules = std::min<uint64_t>(ModuleCount, MAX_MODULES);
    std::vector<limine_file> ModuleFiles(Modules);
    std::vector<FuzzString> ModulePaths, ModuleCmdlines;
    auto ModuleList = std::make_unique<limine_file *[]>(Modules);
    for (size_t i = 0; i < Modules; i++)
    {
        // An arbitrary number that need not point at memory; the record should hold it converted,
        // with nothing read through it.
        ModuleFiles[i].address = reinterpret_cast<void *>(In.ConsumeIntegral<uint64_t>());
        ModuleFiles[i].size = In.ConsumeIntegral<uint64_t>();
        ModulePaths.push_back(MakeString(In, MAX_PATH_LENGTH));
        ModuleCmdlines.push_back(MakeString(In, MAX_PATH_LENGTH));
        // Taking the raw pointer now is fine although ModulePaths may still grow: growth moves the
        // FuzzString objects, not the blocks they own.
        ModuleFiles[i].path = ModulePaths.back().Storage.get();
        ModuleFiles[i].cmdline = ModuleCmdlines.back().Storage.get();
        ModuleList[i] = &ModuleFiles[i];
    }
    limine_module_response ModuleResponse{0, ModuleCount, ModuleList.get()};

    // The RSDP's bytes come from the input; only its signature and OEM
    // identifier are read, through the address as handed over.
    auto Rsdp = std::make_unique<BootInfo::RSDPInfo>();
    In.ConsumeData(Rsdp.get(), sizeof(BootInfo::RSDPInfo));
    limine_rsdp_response RsdpResponse{0, Rsdp.get()};

    limine_kernel_address_response KernelAddress{0, In.ConsumeIntegral<uint64_t>(), In.ConsumeIntegral<uint64_t>()};
    limine_file KernelFile{};
    KernelFile.size = In.ConsumeIntegral<uint64_t>();
    FuzzString KernelCmdline = MakeString(In, MAX_PATH_LENGTH);
    KernelFile.cmdline = KernelCmdline.Storage.get();
    limine_kernel_file_response KernelFileResponse{0, &KernelFile};

    const bool WithBootloader = In.ConsumeBool();
    FuzzString Name = MakeString(In, MAX_PATH_LENGTH);
    FuzzString Version = MakeString(In, MAX_VERSION_LENGTH);
    limine_bootloader_info_response Bootloader{0, Name.Storage.get(), Version.Storage.get()};
    // Both strings are drawn even when the response is left out, so the draws stay the same either
    // way; only the expected fields turn empty.
    if (!WithBootloader)
        Name.Expected = Version.Expected = "";

    const BootResponses Responses{WithBootloader ? &Bootloader : nullptr, &FramebufferResponse, &MemmapResponse,
                                  &KernelAddress, &RsdpResponse, &KernelFileResponse, &ModuleResponse, DIRECT_MAP_BASE};
    auto Record = std::make_unique<BootInfo>();
    std::memset(Record.get(), 0xA5, sizeof(BootInfo)); // the builder must clear what it does not fill
    // The hand-off part is begun from the framebuffer and kernel-file responses, then the full set
    // is built into the same record. The hand-off checks below run after both, so they also catch
    // a second step that overwrites the first one's values.
    BeginBootRecord({&FramebufferResponse, nullptr, &KernelFileResponse, DIRECT_MAP_BASE}, *Record);
    BuildBootRecord(Responses, *Record);

    // The options are each word's presence anywhere in the part of the line
    // the record keeps.
    const std::string &Line = KernelCmdline.Expected;
    // Matching is by substring, not by whole word: "xnoconsole,mortarv1" sets two bits. A word cut
    // by the field's limit does not count, since Line is already shortened to what the record
    // keeps.
    uint32_t Options = 0;
    for (const auto &[Word, Bit] : {std::pair{"noconsole", BootOptionNoConsole}, std::pair{"mortarv1", BootOptionMortarV1},
                                    std::pair{"liballoc11", BootOptionLiballoc11}})
        if (Line.find(Word) != std::string::npos)
            Options |= Bit;
    FUZZ_CHECK(Record->HandOff.Options == Options, "options 0x%x, not 0x%x", Record->HandOff.Options, Options);
    FUZZ_CHECK(Record->HandOff.Framebuffers == Framebuffers && Record->HandOff.DirectMap == DIRECT_MAP_BASE &&
                   !Record->HandOff.Terminal,
               "the hand-off part differs");

    // Visits every slot, not just the filled ones: the 0xA5 fill would still show in a slot the
    // builder left alone.
    for (size_t i = 0; i < MAX_FRAMEBUFFERS; i++)
    {
        const BootInfo::FramebufferInfo &F = Record->Framebuffer[i];
        if (i >= Framebuffers)
        {
            FUZZ_CHECK(AllZero(&F, sizeof(F)), "framebuffer slot %zu of %zu is not clear", i, Framebuffers);
            continue;
        }
        const limine_framebuffer &From = FramebufferRecords[i];
        FUZZ_CHECK(reinterpret_cast<uint64_t>(F.BaseAddress) == ToPhysical(reinterpret_cast<uint64_t>(From.address)),
                   "framebuffer %zu address not converted", i);
        FUZZ_CHECK(F.Width == From.width && F.Height == From.height && F.Pitch == From.pitch &&
                       F.BitsPerPixel == From.bpp && F.MemoryModel == From.memory_model &&
                       F.RedMaskSize == From.red_mask_size && F.RedMaskShift == From.red_mask_shift &&
                       F.GreenMaskSize == From.green_mask_size && F.GreenMaskShift == From.green_mask_shift &&
                       F.BlueMaskSize == From.blue_mask_size && F.BlueMaskShift == From.blue_mask_shift &&
                       F.ExtendedDisplayIdentificationData == From.edid && F.EDIDSize == From.edid_size,
                   "framebuffer %zu fields differ", i);
    }
    // The comparison's bool becomes 0 or 1, so this asks for exactly one warning above the limit
    // and none at or below it. A list that just fills the slots must stay silent.
    FUZZ_CHECK(WarningCount("Too many framebuffers, skipping the rest...") == (FramebufferCount > MAX_FRAMEBUFFERS),
               "framebuffer warning with %llu framebuffers", static_cast<unsigned long long>(FramebufferCount));

    FUZZ_CHECK(Record->Memory.Entries == Entries, "%llu entries kept of %llu",
               static_cast<unsigned long long>(Record->Memory.Entries), static_cast<unsigned long long>(EntryCount));
    // Lengths are arbitrary, so the sum may wrap modulo 2^64; the record's total has to wrap the
    // same way. Entries beyond the limit are in neither sum.
    uint64_t Sum = 0;
    for (size_t i = 0; i < MAX_MEMORY_ENTRIES; i++)
    {
        const auto &E = Record->Memory.Entry[i];
        if (i >= Entries)
        {
            FUZZ_CHECK(AllZero(&E, sizeof(E)), "memory entry slot %zu of %zu is not clear", i, Entries);
            continue;
        }
        const limine_memmap_entry &From = EntryRecords[i];
        Sum += From.length;
        // Unlike framebuffer and module addresses, the base is compared unconverted: the memory
        // map already gives physical addresses.
        FUZZ_CHECK(reinterpret_cast<uint64_t>(E.BaseAddress) == From.base && E.Length == From.length,
                   "memory entry %zu differs", i);
        FUZZ_CHECK(E.Type == (From.type <= 7 ? From.type : Unknown), "memory entry %zu of type %llu became %u", i,
                   static_cast<unsigned long long>(From.type), E.Type);
    }
    FUZZ_CHECK(Record->Memory.Size == Sum, "memory size is not the sum of the kept lengths");
    FUZZ_CHECK(WarningCount("Too many memory entries, skipping the rest...") == (EntryCount > MAX_MEMORY_ENTRIES),
               "memory-map warning with %llu entries", static_cast<unsigned long long>(EntryCount));

    for (size_t i = 0; i < MAX_MODULES; i++)
    {
        const BootInfo::ModuleInfo &M = Record->Modules[i];
        if (i >= Modules)
        {
            FUZZ_CHECK(AllZero(&M, sizeof(M)), "module slot %zu of %zu is not clear", i, Modules);
            continue;
        }
        FUZZ_CHECK(reinterpret_cast<uint64_t>(M.Address) ==
                           ToPhysical(reinterpret_cast<uint64_t>(ModuleFiles[i].address)) &&
                       M.Size == ModuleFiles[i].size,
                   "module %zu address or size differs", i);
        // The source strings are indexed like the modules, because one path and one command line
        // were pushed per module, null ones included.
        CheckField(M.Path, sizeof(M.Path), ModulePaths[i], "a module path");
        CheckField(M.CommandLine, sizeof(M.CommandLine), ModuleCmdlines[i], "a module command line");
    }
    FUZZ_CHECK(WarningCount("Too many modules, skipping the rest...") == (ModuleCount > MAX_MODULES), "module warning with %llu modules",
               static_cast<unsigned long long>(ModuleCount));

    // The RSDP sits in a host heap block, so the converted address is only a number here and must
    // not be followed.
    FUZZ_CHECK(reinterpret_cast<uint64_t>(Record->RSDP) == ToPhysical(reinterpret_cast<uint64_t>(Rsdp.get())),
               "RSDP address not converted");
    FUZZ_CHECK(reinterpret_cast<uint64_t>(Record->Kernel.PhysicalBase) == KernelAddress.physical_base &&
                   reinterpret_cast<uint64_t>(Record->Kernel.VirtualBase) == KernelAddress.virtual_base &&
                   Record->Kernel.Size == KernelFile.size,
               "kernel addresses or size differ");
    // Checked after the options, which were derived from the same Expected text: a wrong copy of
    // the line is reported here, a wrong word search above.
    CheckField(Record->Kernel.CommandLine, sizeof(Record->Kernel.CommandLine), KernelCmdline, "the kernel command line");
    CheckField(Record->Bootloader.Name, sizeof(Record->Bootloader.Name), Name, "the bootloader name");
    CheckField(Record->Bootloader.Version, sizeof(Record->Bootloader.Version), Version, "the bootloader version");
    return 0;
}

// Every response the loader filled in, field by field, with the checks that
// the protocol's guarantees allow.
#include <Cpu.hpp>
#include <Entry.hpp>
#include <Memmap.hpp>
#include <PageTables.hpp>
#include <Probe.hpp>
#include <Requests.hpp>

// Prints what the loader answered as key=value lines: first whether each response exists and where
// it lies, then the contents, section by section. A section gets its response through Usable and
// returns silently on null, so a missing response shows up only in the presence lines. Pointers
// found inside a response are tested with CanRead before the code here reads through them, because
// a bad one would fault and cut the report short. Indexed keys share one static buffer, so a line
// must be printed before the next key is built.
extern "C" char _kernel_start[];
extern "C" void kernel_entry();

namespace Probe
{
    using namespace Report;

    namespace
    {
        // Caps the terminal, framebuffer and module lists. The count lines still give the loader's
        // full number, and the memory map is not cut by this limit.
        constexpr uint64_t MaxRecords = 32; // records printed per response
        // A longer list is skipped whole, not shortened; its count and pointer are printed first.
        constexpr uint64_t MaxModes = 1024;  // more is no list a firmware gives

        uint64_t Address(const volatile void *P) { return reinterpret_cast<uint64_t>(P); }

        // Null is refused before the page tables are asked, so a mapped page 0 cannot make it
        // pass.
        bool CanRead(const volatile void *P, uint64_t Length) { return P && PageTables::Readable(Address(P), Length); }

        // A response the details can use: present and readable.
        template <typename T>
        T *Usable(T *Response)
        {
            // The check covers the fixed response structure alone. Arrays and records it points to
            // need a CanRead of their own.
            return CanRead(Response, sizeof(T)) ? Response : nullptr;
        }

        // Separates three outcomes: an absent response ends after one line, an unreadable one gets
        // its location and readable=no, and a readable one gets its revision, the first value
        // fetched through the pointer.
        template <typename T>
        void Presence(const char *Name, T *Response)
        {
            Line("response.", Name, Response ? "=present" : "=absent");
            if (!Response)
                return;
            Line("response.", Name, ".where=", Where(Address(Response)));
            if (!Usable(Response))
                Line("response.", Name, ".readable=no");
            else
                Line("response.", Name, ".revision=", Dec{Response->revision});
        }

        void PutPointer(const char *Key, const volatile void *P)
        {
            Line(Key, "=", Hex{Address(P)});
            Line(Key, ".where=", Where(Address(P)));
        }

        // Builds "prefix[i]field" (or "prefixfield" when Index < 0) into a
        // buffer that the next call reuses.
        const char *Key(const char *Prefix, int64_t Index, const char *Field)
        {
            // The returned pointer is good until the next call. Two Key calls within one Line
            // would both show the text of whichever ran last.
            static char Buffer[96];
            uint64_t n = 0;
            auto Add = [&](char C) {
                // One byte stays free for the terminator, so a key longer than 95 characters is
                // cut short and still ends properly.
                if (n + 1 < sizeof(Buffer))
                    Buffer[n++] = C;
            };
            for (const char *p = Prefix; *p; p++)
                Add(*p);
            if (Index >= 0)
            {
                Add('[');
                // Digits come out lowest first and are added backwards: 37 is stored as '7', '3'
                // and read back as "37". The do-while gives index 0 its one digit, and 20 places
                // hold the largest 64-bit number.
                char Digits[20];
                int d = 0;
                uint64_t Value = static_cast<uint64_t>(Index);
                do
                    Digits[d++] = static_cast<char>('0' + Value % 10);
                while (Value /= 10);
                while (d)
                    Add(Digits[--d]);
                Add(']');
            }
            for (const char *p = Field; *p; p++)
                Add(*p);
            Buffer[n] = 0;
            return Buffer;
        }

        // A dash goes before every byte of d, so the output does not have the usual 8-4-4-4-12
        // grouping; whoever compares it with a UUID from elsewhere must regroup it.
        void PutUuid(const limine_uuid &U)
        {
            Put(Hex{U.a}), Put('-'), Put(Hex{U.b}), Put('-'), Put(Hex{U.c});
            for (uint8_t B : U.d)
                Put('-'), Put(Hex{B});
        }

        // The ELF64 file header, laid directly over the start of the kernel file. The field order
        // gives the file's offsets without packing: 16 + 2 + 2 + 4 puts Entry at 24, and
        // SectionHeaders follows at 40. The assertions below stop the build if a changed field
        // moves them.
        struct ElfHeader
        {
            uint8_t Ident[16];
            uint16_t Type, Machine;
            uint32_t Version;
            uint64_t Entry, ProgramHeaders, SectionHeaders;
            uint32_t Flags;
            uint16_t HeaderSize, ProgramHeaderSize, ProgramHeaderCount;
            uint16_t SectionHeaderSize, SectionHeaderCount, SectionNames;
        };
        static_assert(sizeof(ElfHeader) == 64);
        static_assert(__builtin_offsetof(ElfHeader, Entry) == 24 && __builtin_offsetof(ElfHeader, SectionHeaders) == 40);
        static_assert(__builtin_offsetof(ElfHeader, SectionHeaderSize) == 58);

        // A file record: the kernel file (Index < 0) or module Index.
        void ReportFile(const char *Prefix, int64_t Index, const limine_file *F)
        {
            bool IsModule = Index >= 0;
            auto K = [&](const char *Field) { return Key(Prefix, Index, Field); };
            Line(K("="), Where(Address(F)));
            // The record itself must be readable before its first field is fetched; the file
            // contents are tested separately further down.
            if (!CanRead(F, sizeof(*F)))
            {
                Line(K(".record=unreadable"));
                return;
            }
            Line(K(".revision="), Dec{F->revision});
            Line(K(".address="), Hex{Address(F->address)});
            Line(K(".address.where="), Where(Address(F->address)));
            Line(K(".address.aligned="), YesNo{Address(F->address) % Page == 0});
            PutBacking(K(".address"), Address(F->address));
            Line(K(".size="), Dec{F->size});
            // Decides whether the contents may be looked at: the checks after the early return
            // below read the file's bytes and rely on this covering the full size.
            bool Whole = F->address && CanRead(F->address, F->size);
            Line(K(".readable="), YesNo{Whole});
            if (Whole && F->size && Memmap::Count())
            {
                // The memory map speaks in physical addresses, so the file's address is translated
                // first. Just the first byte is looked up, and the rest is taken to follow it in
                // physical memory. An empty file or an empty map prints no line here instead of
                // "no".
                PageTables::Translation T = PageTables::Translate(Address(F->address));
                bool Held = Memmap::Holding(LIMINE_MEMMAP_KERNEL_AND_MODULES, T.Physical, F->size) >= 0;
                Line(K(".in_type6="), YesNo{Held});
            }
            ReportString(K(".path"), F->path);
            if (CanRead(F->path, 1))
                Line(K(".path.slash="), YesNo{F->path[0] == '/'});
            ReportString(K(".cmdline"), F->cmdline);
            Line(K(".media_type="), Dec{F->media_type});
            Line(K(".tftp_ip="), Hex{F->tftp_ip});
            Line(K(".tftp_port="), Dec{F->tftp_port});
            Line(K(".partition_index="), Dec{F->partition_index});
            Line(K(".mbr_disk_id="), Hex{F->mbr_disk_id});
            // PutUuid prints directly and yields no piece for Line, so these three lines are put
            // together by hand and need their own newline.
            Put(K(".gpt_disk_uuid=")), PutUuid(F->gpt_disk_uuid), Put('\n');
            Put(K(".gpt_part_uuid=")), PutUuid(F->gpt_part_uuid), Put('\n');
            Put(K(".part_uuid=")), PutUuid(F->part_uuid), Put('\n');
            if (!Whole)
                return;
            const unsigned char *Bytes = static_cast<const unsigned char *>(F->address);
            if (!IsModule)
            {
                // The kernel file must be this very image.
                const ElfHeader *E = static_cast<const ElfHeader *>(F->address);
                // The size test has to come first, because it keeps the reads of the magic and of
                // Machine inside the file. Class 2 means 64-bit and machine 0x3e means x86-64.
                bool Elf = F->size >= sizeof(ElfHeader) && Bytes[0] == 0x7f && Bytes[1] == 'E' && Bytes[2] == 'L' &&
                           Bytes[3] == 'F' && Bytes[4] == 2 && E->Machine == 0x3e;
                Line(K(".elf="), YesNo{Elf});
                if (Elf)
                {
                    // Compares the file's entry with the address of kernel_entry in the running
                    // image, which ties the file to the code now executing.
                    Line(K(".elf_entry_matches="), YesNo{E->Entry == Address(reinterpret_cast<void *>(kernel_entry))});
                    // Takes the section header table as the last thing in the file: a table at
                    // 0x5000 with 10 headers of 64 bytes ends at 0x5280, which must be the size.
                    // Bytes after the table also give "no".
                    uint64_t End = E->SectionHeaders + uint64_t(E->SectionHeaderCount) * E->SectionHeaderSize;
                    Line(K(".size_matches_elf="), YesNo{End == F->size});
                }
                return;
            }
            // A module's first line, as far as 64 bytes go.
            Put(K(".head="));
            // Unprintable bytes become '?', so a module cannot break the one-fact-per-line output;
            // the '\r' of a CRLF line end shows up as a '?'.
            for (uint64_t i = 0; i < F->size && i < 64 && Bytes[i] != '\n'; i++)
                Put(Bytes[i] >= 0x20 && Bytes[i] < 0x7f ? static_cast<char>(Bytes[i]) : '?');
            Put('\n');
        }

        void ReportBootloader()
        {
            limine_bootloader_info_response *R = Usable(BootloaderInfoRequest.response);
            if (!R)
                return;
            ReportString("bootloader.name", R->name);
            ReportString("bootloader.version", R->version);
        }

        // Describes the terminals, then calls the loader's write function once to see whether it
        // returns and what it preserves. The call runs loader code, so it is made only when the
        // list, the first terminal and the function's mapping have passed their checks; otherwise
        // the reason is printed.
        void ReportTerminal()
        {
            limine_terminal_response *R = Usable(TerminalRequest.response);
            if (!R)
                return;
            Line("terminal.count=", Dec{R->terminal_count});
            PutPointer("terminal.terminals", R->terminals);
            // Kept as a flag instead of returning, because the write pointer below is worth
            // reporting even when the list cannot be read.
            bool ListOk = CanRead(R->terminals, R->terminal_count * sizeof(void *));
            limine_framebuffer *Fb0 = nullptr;
            // The first framebuffer comes from a different response. If that is missing, Fb0 stays
            // null and is_first prints "no" for the terminals.
            if (limine_framebuffer_response *F = Usable(FramebufferRequest.response))
                if (F->framebuffer_count && CanRead(F->framebuffers, sizeof(void *)))
                    Fb0 = F->framebuffers[0];
            for (uint64_t i = 0; ListOk && i < R->terminal_count && i < MaxRecords; i++)
            {
                limine_terminal *T = R->terminals[i];
                Line(Key("terminal", static_cast<int64_t>(i), "="), Where(Address(T)));
                if (!CanRead(T, sizeof(*T)))
                    continue;
                Line(Key("terminal", static_cast<int64_t>(i), ".columns="), Dec{T->columns});
                Line(Key("terminal", static_cast<int64_t>(i), ".rows="), Dec{T->rows});
                Line(Key("terminal", static_cast<int64_t>(i), ".framebuffer="), Hex{Address(T->framebuffer)});
                Line(Key("terminal", static_cast<int64_t>(i), ".framebuffer.where="), Where(Address(T->framebuffer)));
                Line(Key("terminal", static_cast<int64_t>(i), ".framebuffer.is_first="), YesNo{T->framebuffer && T->framebuffer == Fb0});
            }
            uint64_t Write = reinterpret_cast<uint64_t>(R->write);
            PutPointer("terminal.write", reinterpret_cast<void *>(Write));
            PageTables::Translation T = PageTables::Translate(Write);
            // Beyond being mapped and executable, the function must be identity mapped: virtual
            // 0x7e000 has to translate to physical 0x7e000.
            bool Callable = Write && T.Mapped && T.Physical == Write && T.Executable;
            Line("terminal.write.identity_executable=", YesNo{Callable});

            const char *Skip = nullptr;
            // The order matters: an empty list must be ruled out, and the list found readable,
            // before terminals[0] is fetched.
            if (!R->terminal_count)
                Skip = "no terminal";
            else if (!ListOk || !CanRead(R->terminals[0], sizeof(limine_terminal)))
                Skip = "terminal unreadable";
            else if (!Callable)
                Skip = "write not callable";
            if (Skip)
            {
                Line("terminal.write.returned=skipped (", Skip, ")");
                return;
            }
            static const char Text[] = "Probe terminal write.";
            // In long mode a segment's base can change while its selector stays the same, so both
            // are saved before the call and compared after it.
            uint16_t Fs = Cpu::Selector(Cpu::Segment::FS), Gs = Cpu::Selector(Cpu::Segment::GS);
            uint64_t FsBase = Cpu::ReadMsr(Cpu::FsBaseMsr), GsBase = Cpu::ReadMsr(Cpu::GsBaseMsr);
            // The length leaves out the terminating zero, so 21 characters are written.
            uint64_t Broken = probe_checked_call(Write, Address(R->terminals[0]), Address(Text), sizeof(Text) - 1);
            // Printed after the call, so a write that hangs or crashes leaves this line out of the
            // report.
            Line("terminal.write.returned=yes");
            Put("terminal.write.preserved=");
            if (!Broken)
                Put("all");
            // One bit stands for one name. Broken = 5 has bits 0 and 2 set and prints "lost ",
            // name 0, a comma and name 2; First picks between the opening word and the comma.
            for (int b = 0, First = 1; b < 8; b++)
                if (Broken & (1u << b))
                    Put(First ? "lost " : ","), Put(CheckedCallBitNames[b]), First = 0;
            Put('\n');
            bool Kept = Fs == Cpu::Selector(Cpu::Segment::FS) && Gs == Cpu::Selector(Cpu::Segment::GS) &&
                        FsBase == Cpu::ReadMsr(Cpu::FsBaseMsr) && GsBase == Cpu::ReadMsr(Cpu::GsBaseMsr);
            Line("terminal.write.fs_gs=", Kept ? "kept" : "changed");
        }

        // Revision 1: the first framebuffer's video modes, every one.
        void ReportVideoModes(limine_framebuffer *F)
        {
            // The mode fields directly follow the base framebuffer record, and they exist from
            // revision 1 on. The caller must have checked the revision, since the readability test
            // cannot tell whether these bytes really are a mode list.
            const auto *List = reinterpret_cast<const limine_framebuffer_modes *>(reinterpret_cast<const uint8_t *>(F) + sizeof(*F));
            if (!CanRead(List, sizeof(*List)))
                return;
            Line("framebuffer[0].mode_count=", Dec{List->mode_count});
            PutPointer("framebuffer[0].modes", List->modes);
            // The limit is tested before the multiplication, which keeps the byte count at 8192 or
            // less and out of reach of overflow.
            if (List->mode_count > MaxModes || !CanRead(List->modes, List->mode_count * sizeof(void *)))
                return;
            for (uint64_t i = 0; i < List->mode_count; i++)
            {
                const limine_video_mode *M = List->modes[i];
                if (!CanRead(M, sizeof(*M)))
                {
                    Line(Key("framebuffer.mode", static_cast<int64_t>(i), "="), "unreadable");
                    continue;
                }
                Line(Key("framebuffer.mode", static_cast<int64_t>(i), "="), Dec{M->width});
                Line(Key("framebuffer.mode", static_cast<int64_t>(i), ".h="), Dec{M->height});
                Line(Key("framebuffer.mode", static_cast<int64_t>(i), ".pitch="), Dec{M->pitch});
                Line(Key("framebuffer.mode", static_cast<int64_t>(i), ".bpp="), Dec{M->bpp});
            }
        }

        void ReportFramebuffers()
        {
            limine_framebuffer_response *R = Usable(FramebufferRequest.response);
            if (!R)
                return;
            Line("framebuffer.count=", Dec{R->framebuffer_count});
            PutPointer("framebuffer.framebuffers", R->framebuffers);
            if (!CanRead(R->framebuffers, R->framebuffer_count * sizeof(void *)))
                return;
            for (uint64_t i = 0; i < R->framebuffer_count && i < MaxRecords; i++)
            {
                limine_framebuffer *F = R->framebuffers[i];
                Line(Key("framebuffer", static_cast<int64_t>(i), "="), Where(Address(F)));
                if (!CanRead(F, sizeof(*F)))
                    continue;
                Line(Key("framebuffer", static_cast<int64_t>(i), ".address="), Hex{Address(F->address)});
                Line(Key("framebuffer", static_cast<int64_t>(i), ".address.where="), Where(Address(F->address)));
                PutBacking(Key("framebuffer", static_cast<int64_t>(i), ".address"), Address(F->address));
                Line(Key("framebuffer", static_cast<int64_t>(i), ".width="), Dec{F->width});
                Line(Key("framebuffer", static_cast<int64_t>(i), ".height="), Dec{F->height});
                Line(Key("framebuffer", static_cast<int64_t>(i), ".pitch="), Dec{F->pitch});
                Line(Key("framebuffer", static_cast<int64_t>(i), ".bpp="), Dec{F->bpp});
                Line(Key("framebuffer", static_cast<int64_t>(i), ".memory_model="), Dec{F->memory_model});
                Line(Key("framebuffer", static_cast<int64_t>(i), ".red_mask_size="), Dec{F->red_mask_size});
                Line(Key("framebuffer", static_cast<int64_t>(i), ".red_mask_shift="), Dec{F->red_mask_shift});
                Line(Key("framebuffer", static_cast<int64_t>(i), ".green_mask_size="), Dec{F->green_mask_size});
                Line(Key("framebuffer", static_cast<int64_t>(i), ".green_mask_shift="), Dec{F->green_mask_shift});
                Line(Key("framebuffer", static_cast<int64_t>(i), ".blue_mask_size="), Dec{F->blue_mask_size});
                Line(Key("framebuffer", static_cast<int64_t>(i), ".blue_mask_shift="), Dec{F->blue_mask_shift});
                // Pitch is in bytes and bpp in bits, hence the 8. A width of 1024 at 32 bpp needs
                // 32768 bits, and a pitch of 4096 gives exactly that; a larger pitch is padding
                // and passes too.
                Line(Key("framebuffer", static_cast<int64_t>(i), ".pitch_fits="), YesNo{F->pitch * 8 >= F->width * F->bpp});
                Line(Key("framebuffer", static_cast<int64_t>(i), ".edid_size="), Dec{F->edid_size});
                Line(Key("framebuffer", static_cast<int64_t>(i), ".edid="), Hex{Address(F->edid)});
                Line(Key("framebuffer", static_cast<int64_t>(i), ".edid.where="), Where(Address(F->edid)));
                // No EDID is said with a null pointer and size 0; one that is
                // given must be readable for its whole size.
                bool Consistent = F->edid ? F->edid_size && CanRead(F->edid, F->edid_size) : !F->edid_size;
                Line(Key("framebuffer", static_cast<int64_t>(i), ".edid.consistent="), YesNo{Consistent});
            }
            // A nonzero count makes slot 0 exist, and the array was found readable above.
            if (R->revision >= 1 && R->framebuffer_count)
                ReportVideoModes(R->framebuffers[0]);
        }

        void ReportMemmap()
        {
            limine_memmap_response *R = Usable(MemmapRequest.response);
            if (!R)
                return;
            Line("memmap.count=", Dec{R->entry_count});
            PutPointer("memmap.entries", R->entries);
            if (*Memmap::Problem())
                Line("memmap.problem=", Memmap::Problem());
            // The loops run over the entries that Memmap holds, whose number need not equal the
            // raw entry_count printed above.
            uint64_t N = Memmap::Count();
            bool AllHhdm = true;
            // This Usable hides the function template of the same name for the rest of the scope.
            uint64_t Total = 0, Usable = 0;
            for (uint64_t i = 0; i < N; i++)
            {
                const limine_memmap_entry &E = Memmap::Entry(i);
                // One record outside the direct map turns the flag false for good. With no records
                // it stays true.
                AllHhdm &= Where(Address(&E))[0] == 'h';
                Total += E.length;
                if (E.type == LIMINE_MEMMAP_USABLE)
                    Usable += E.length;
                Line(Key("memmap", static_cast<int64_t>(i), "=base="), Hex{E.base}, " length=", Hex{E.length}, " type=", Dec{E.type});
            }
            Line("memmap.entry_records.where=", AllHhdm ? "hhdm" : "not all hhdm");
            Line("memmap.total=", Hex{Total});
            Line("memmap.usable=", Hex{Usable});

            // -1 means nothing found yet. The tests for a negative value below keep the first
            // finding, so later ones do not overwrite it.
            int64_t Unsorted = -1, Unaligned = -1, OverlapA = -1, OverlapB = -1;
            bool Page0Usable = false;
            for (uint64_t i = 0; i < N; i++)
            {
                const limine_memmap_entry &E = Memmap::Entry(i);
                // Compares neighbours and names the later one: bases 0x1000, 0x5000, 0x3000 report
                // index 2. Equal bases count as sorted.
                if (i + 1 < N && Memmap::Entry(i + 1).base < E.base && Unsorted < 0)
                    Unsorted = static_cast<int64_t>(i + 1);
                // The protocol promises alignment and freedom from overlap for these two types
                // alone, so other entries are not held to it.
                bool Strict = E.type == LIMINE_MEMMAP_USABLE || E.type == LIMINE_MEMMAP_BOOTLOADER_RECLAIMABLE;
                if (E.type == LIMINE_MEMMAP_USABLE && E.base < Page && E.length)
                    Page0Usable = true;
                if (!Strict)
                    continue;
                if ((E.base % Page || E.length % Page) && Unaligned < 0)
                    Unaligned = static_cast<int64_t>(i);
                // Starts at 0 and not at i + 1, because the other entry may be of a type that the
                // continue above skips and that gets no turn of its own.
                for (uint64_t j = 0; j < N && OverlapA < 0; j++)
                {
                    const limine_memmap_entry &O = Memmap::Entry(j);
                    // Ranges exclude their end, so 0x1000-0x3000 and 0x3000-0x4000 merely touch
                    // and pass. Empty entries cannot overlap.
                    if (j != i && E.length && O.length && E.base < O.base + O.length && O.base < E.base + E.length)
                        OverlapA = static_cast<int64_t>(i), OverlapB = static_cast<int64_t>(j);
                }
            }
            if (Unsorted < 0)
                Line("memmap.sorted=yes");
            else
                Line("memmap.sorted=no at ", Dec{static_cast<uint64_t>(Unsorted)});
            if (Unaligned < 0)
                Line("memmap.aligned=yes");
            else
                Line("memmap.aligned=no at ", Dec{static_cast<uint64_t>(Unaligned)});
            if (OverlapA < 0)
                Line("memmap.overlap=none");
            else
                Line("memmap.overlap=", Dec{static_cast<uint64_t>(OverlapA)}, " and ", Dec{static_cast<uint64_t>(OverlapB)});
            Line("memmap.page0_usable=", YesNo{Page0Usable});
        }

        void ReportKernelAddress()
        {
            limine_kernel_address_response *R = Usable(KernelAddressRequest.response);
            if (!R)
                return;
            Line("kernel_address.physical_base=", Hex{R->physical_base});
            Line("kernel_address.virtual_base=", Hex{R->virtual_base});
            Line("kernel_address.physical_base.aligned=", YesNo{R->physical_base % Page == 0});
            uint64_t Start = Address(_kernel_start);
            // Checks the loader's two numbers against independent sources: the virtual base
            // against the linked start symbol, the physical base against what the page tables in
            // use give for that address.
            bool Matches = R->virtual_base == Start && PageTables::Translate(Start).Physical == R->physical_base;
            Line("kernel_address.matches_page_tables=", YesNo{Matches});
        }

        void ReportKernelFile()
        {
            limine_kernel_file_response *R = Usable(KernelFileRequest.response);
            if (!R)
                return;
            if (!R->kernel_file)
            {
                Line("kernel_file=null");
                return;
            }
            ReportFile("kernel_file", -1, R->kernel_file);
        }

        void ReportModules()
        {
            limine_module_response *R = Usable(ModuleRequest.response);
            if (!R)
                return;
            Line("module.count=", Dec{R->module_count});
            PutPointer("module.modules", R->modules);
            if (!CanRead(R->modules, R->module_count * sizeof(void *)))
                return;
            for (uint64_t i = 0; i < R->module_count && i < MaxRecords; i++)
                ReportFile("module", static_cast<int64_t>(i), R->modules[i]);
        }

        void ReportRsdp()
        {
            limine_rsdp_response *R = Usable(RsdpRequest.response);
            if (!R)
                return;
            PutPointer("rsdp.address", R->address);
            if (!R->address)
                return;
            const uint8_t *P = static_cast<const uint8_t *>(R->address);
            // 20 bytes is the ACPI 1.0 part of the structure, which the signature, checksum, OEM
            // and revision reads below stay within.
            if (!CanRead(P, 20))
            {
                Line("rsdp=unreadable");
                return;
            }
            PageTables::Translation T = PageTables::Translate(Address(P));
            Line("rsdp.physical=", Hex{T.Physical});
            Line("rsdp.physical.matches_hhdm=", YesNo{Address(P) - DirectMapBase == T.Physical});
            Put("rsdp.signature=");
            for (int i = 0; i < 8; i++)
                Put(P[i] >= 0x20 && P[i] < 0x7f ? static_cast<char>(P[i]) : '?');
            Put('\n');
            uint8_t Sum = 0;
            // The byte sum is kept modulo 256 and must come to 0: a total of 0x500 passes, 0x501
            // does not.
            for (int i = 0; i < 20; i++)
                Sum = static_cast<uint8_t>(Sum + P[i]);
            Line("rsdp.checksum=", Sum == 0 ? "ok" : "bad");
            Put("rsdp.oem=");
            for (int i = 9; i < 15; i++)
                Put(P[i] >= 0x20 && P[i] < 0x7f ? static_cast<char>(P[i]) : '?');
            Put('\n');
            Line("rsdp.revision=", Dec{P[15]});
            // The length field and the extended checksum exist from revision 2 on, where the
            // structure has at least 36 bytes.
            if (P[15] >= 2 && CanRead(P, 36))
            {
                // Assembled from little-endian bytes: 24 00 00 00 in hex gives 36. The top byte is
                // widened to unsigned first, because a shift by 24 could otherwise reach the sign
                // bit of an int.
                uint32_t Length = static_cast<uint32_t>(P[20] | P[21] << 8 | P[22] << 16 | uint32_t(P[23]) << 24);
                uint8_t Extended = 0;
                // The bounds keep a corrupt length from steering the sum. A length that fails them
                // prints "bad", just as a wrong sum does.
                bool Readable = Length >= 36 && Length < 4096 && CanRead(P, Length);
                for (uint32_t i = 0; Readable && i < Length; i++)
                    Extended = static_cast<uint8_t>(Extended + P[i]);
                Line("rsdp.extended_checksum=", Readable && Extended == 0 ? "ok" : "bad");
            }
        }

        void ReportHhdm()
        {
            limine_hhdm_response *R = Usable(HhdmRequest.response);
            if (R)
                Line("hhdm.offset=", Hex{R->offset});
        }
    }

    void ReportPresence()
    {
        Presence("bootloader-info", BootloaderInfoRequest.response);
        Presence("terminal", TerminalRequest.response);
        Presence("framebuffer", FramebufferRequest.response);
        Presence("memmap", MemmapRequest.response);
        Presence("entry-point", EntryPointRequest.response);
        Presence("kernel-address", KernelAddressRequest.response);
        Presence("rsdp", RsdpRequest.response);
        Presence("kernel-file", KernelFileRequest.response);
        Presence("module", ModuleRequest.response);
        Presence("hhdm", HhdmRequest.response);
    }

    // ReportTerminal calls into the loader, so the sections after it see memory as that call left
    // it, and are missing if it does not come back.
    void ReportResponses()
    {
        ReportBootloader();
        ReportTerminal();
        ReportFramebuffers();
        ReportMemmap();
        ReportKernelAddress();
        ReportKernelFile();
        ReportModules();
        ReportRsdp();
        ReportHhdm();
    }
}

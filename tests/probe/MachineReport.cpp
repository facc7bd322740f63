// The machine state at entry: control registers, flags, segments, the GDT,
// the registers and the stack, the live mappings and the image's layout.
#include <Cpu.hpp>
#include <Entry.hpp>
#include <Memmap.hpp>
#include <PageTables.hpp>
#include <Probe.hpp>
#include <Requests.hpp>

// These symbols mark places in the linked image, so only their addresses are used and nothing is
// read through them. ReportKernelImage relies on their rising order: text, data, rodata, then the
// zero-filled part up to _kernel_end.
extern "C" char _kernel_start[], _kernel_text_end[], _kernel_data_end[], _kernel_rodata_end[], _kernel_end[];
// The guard pages below the stacks the link layout ends with.
extern "C" char _startup_stack_guard[], _entry_stack_guard[], _double_fault_stack_guard[], _nmi_stack_guard[],
    _machine_check_stack_guard[], _stack_fault_stack_guard[];

namespace Probe
{
    using namespace Report;
    using Flag = Report::Bit;

    namespace
    {
        bool IsSet(uint64_t Value, int Index) { return (Value >> Index) & 1; }

        // Prints one translation without a newline, so callers can put a key before it and end the
        // line themselves. Permissions and size are printed only for a mapped address, as
        // Translate fills in Physical and PageSize only when it reaches a leaf.
        void PutTranslation(const PageTables::Translation &T)
        {
            if (!T.Mapped)
            {
                Put("unmapped");
                return;
            }
            Put(Hex{T.Physical});
            Put(" W="), Put(Flag{T.Writable});
            Put(" X="), Put(Flag{T.Executable});
            Put(" U="), Put(Flag{T.User});
            Put(" page=");
            Put(T.PageSize == Page ? "4K" : T.PageSize == (2ull << 20) ? "2M" : "1G");
        }

        void ReportMap(uint64_t Virtual)
        {
            Put("map."), Put(Hex{Virtual}), Put('=');
            PutTranslation(PageTables::Translate(Virtual));
            Put('\n');
        }

        // Virtual = Offset + physical for every address checked, supervisor
        // read/write/execute. Returns the first address that is not, or 0.
        uint64_t FirstMisfit(uint64_t Offset, uint64_t Physical)
        {
            // Since 0 stands for a good page, a misfit at virtual address 0 could not be told
            // apart from success. The identity checks therefore start at Page, where Offset +
            // Physical is nonzero.
            PageTables::Translation T = PageTables::Translate(Offset + Physical);
            bool Good = T.Mapped && T.Physical == Physical && T.Writable && T.Executable && !T.User;
            return Good ? 0 : Offset + Physical;
        }

        void ReportRange(const char *Key, uint64_t Offset, uint64_t From)
        {
            constexpr uint64_t Step = 0x10000;
            uint64_t Bad = 0;
            // Rounding down after the step brings an unaligned start onto the 64 KiB grid: From =
            // 0x1000 is followed by 0x10000, 0x20000 and so on up to 0xffff0000. The loop ends at
            // the first misfit.
            for (uint64_t P = From; P < FourGiB && !Bad; P = (P + Step) & ~(Step - 1))
                Bad = FirstMisfit(Offset, P);
            // The grid's last sample is 0xffff0000, so the very last page, 0xfffff000, needs its
            // own check.
            if (!Bad)
                Bad = FirstMisfit(Offset, FourGiB - Page);
            if (!Bad)
                Line(Key, "=ok");
            else
            {
                Put(Key), Put("=bad at "), Put(Hex{Bad}), Put(" -> ");
                PutTranslation(PageTables::Translate(Bad));
                Put('\n');
            }
        }

        // Every memory-map region, its first and last page, at Offset + physical.
        void ReportRegions(const char *Key, uint64_t Offset, uint64_t Lowest)
        {
            for (uint64_t i = 0; i < Memmap::Count(); i++)
            {
                const limine_memmap_entry &E = Memmap::Entry(i);
                if (E.length == 0)
                    continue;
                // Entries need not be page-aligned, so both ends are rounded down to the page that
                // holds them: base 0x9fc00 with length 0x400 gives 0x9f000 for both.
                uint64_t First = E.base & ~(Page - 1);
                uint64_t Last = (E.base + E.length - 1) & ~(Page - 1);
                // Lowest keeps page 0 out of the identity check. An entry wholly below it ends up
                // with Last < First and is skipped, such as base 0, length 0x1000 with Lowest =
                // 0x1000.
                if (First < Lowest)
                    First = Lowest;
                if (Last < First)
                    continue;
                uint64_t Bad = FirstMisfit(Offset, First);
                if (!Bad)
                    Bad = FirstMisfit(Offset, Last);
                if (Bad)
                {
                    Line(Key, "=bad at entry ", Dec{i}, " (", Hex{Bad}, ")");
                    return;
                }
            }
            Line(Key, Memmap::Count() ? "=ok" : "=no entries");
        }

        // The pages of Skip (Skips of them) are left out: no part of the range.
        void ReportSegment(const char *Name, uint64_t Start, uint64_t End, uint64_t ImageStart, uint64_t ImagePhysical,
                           const uint64_t *Skip = nullptr, int Skips = 0)
        {
            // Skips is subtracted as it stands, so each Skip page must lie in [Start, End) and on
            // a page step from Start; the loop below finds them by equality with V.
            Line("kernel.", Name, ".pages=", Dec{(End - Start) / Page - Skips});
            if (End <= Start)
                return;
            PageTables::Translation First{};
            bool Seen = false, Same = true, Contiguous = true;
            // The first page not skipped sets the permissions that the others must match. Same and
            // Contiguous can only go from true to false, so one odd page anywhere decides the
            // result.
            for (uint64_t V = Start; V < End; V += Page)
            {
                bool Skipped = false;
                for (int i = 0; i < Skips; i++)
                    Skipped |= Skip[i] == V;
                if (Skipped)
                    continue;
                PageTables::Translation T = PageTables::Translate(V);
                if (!Seen)
                    First = T, Seen = true;
                Same &= T.Mapped && T.Writable == First.Writable && T.Executable == First.Executable &&
                        T.User == First.User;
                // The expected address keeps the page's distance from the image start: with the
                // image at physical 0x200000, the page at ImageStart + 0x3000 must be at 0x203000.
                Contiguous &= T.Mapped && T.Physical == ImagePhysical + (V - ImageStart);
            }
            Put("kernel."), Put(Name), Put('=');
            // First.Mapped is also false when every page was skipped, as First then keeps its zero
            // initialiser. A hole after a mapped first page comes out as mixed.
            if (!First.Mapped)
                Put("unmapped");
            else if (!Same)
                Put("mixed");
            else
            {
                Put("W="), Put(Flag{First.Writable});
                Put(" X="), Put(Flag{First.Executable});
                Put(" U="), Put(Flag{First.User});
            }
            Put('\n');
            Line("kernel.", Name, ".contiguous=", YesNo{Contiguous});
        }

        // The leaf size behind Virtual, or "unmapped".
        const char *PageSizeAt(uint64_t Virtual)
        {
            PageTables::Translation T = PageTables::Translate(Virtual);
            if (!T.Mapped)
                return "unmapped";
            return T.PageSize == Page ? "4K" : T.PageSize == (2ull << 20) ? "2M" : "1G";
        }

        // A physical address and the leaf size it has in each map.
        void ReportSample(const char *Name, uint64_t Physical)
        {
            Line("sample.", Name, "=", Hex{Physical});
            Line("sample.", Name, ".identity.page=", PageSizeAt(Physical));
            Line("sample.", Name, ".hhdm.page=", PageSizeAt(DirectMapBase + Physical));
        }

        void ReportLeaves(const char *Map, uint64_t First, uint64_t Last)
        {
            PageTables::LeafCount N = PageTables::CountLeaves(First, Last);
            Line("leaves.", Map, ".4K=", Dec{N.Small});
            Line("leaves.", Map, ".2M=", Dec{N.Large});
            Line("leaves.", Map, ".1G=", Dec{N.Huge});
        }

        // The kernel file's first byte, physical; 0 when unknown.
        uint64_t KernelFilePhysical()
        {
            limine_kernel_file_response *R = KernelFileRequest.response;
            // Each structure is checked before the next pointer is read out of it: first the
            // response, then the file record it points to. A null or unmapped link gives 0, so the
            // caller leaves the sample out.
            if (!R || !PageTables::Readable(reinterpret_cast<uint64_t>(R), sizeof(*R)) || !R->kernel_file ||
                !PageTables::Readable(reinterpret_cast<uint64_t>(R->kernel_file), sizeof(limine_file)))
                return 0;
            PageTables::Translation T = PageTables::Translate(reinterpret_cast<uint64_t>(R->kernel_file->address));
            return T.Mapped ? T.Physical : 0;
        }

        // The last page of the highest usable entry; 0 when none.
        uint64_t LastUsablePage()
        {
            uint64_t Last = 0;
            for (uint64_t i = 0; i < Memmap::Count(); i++)
            {
                const limine_memmap_entry &E = Memmap::Entry(i);
                // Requiring a full page keeps the subtraction from reaching below the entry's
                // base. Base 0x100000 with length 0x7f00000 gives 0x7fff000. Entries may come in
                // any order, since the largest result wins.
                if (E.type == LIMINE_MEMMAP_USABLE && E.length >= Page && E.base + E.length - Page > Last)
                    Last = (E.base + E.length - Page) & ~(Page - 1);
            }
            return Last;
        }

        // Bit 44 separates code and data descriptors from system ones such as a TSS, and bit 43
        // then tells code from data. The null test comes first because an all-zero descriptor
        // would otherwise count as system.
        const char *DescriptorKind(uint64_t D)
        {
            if (D == 0)
                return "null";
            if (!IsSet(D, 44))
                return "system";
            return IsSet(D, 43) ? "code" : "data";
        }
    }

    void ReportCpu()
    {
        uint64_t Cr0 = Cpu::Cr0(), Cr4 = Cpu::Cr4(), Efer = Cpu::ReadMsr(Cpu::EferMsr);
        Line("cr0.pe=", Flag{IsSet(Cr0, 0)});
        Line("cr0.wp=", Flag{IsSet(Cr0, 16)});
        Line("cr0.pg=", Flag{IsSet(Cr0, 31)});
        Line("cr4.pae=", Flag{IsSet(Cr4, 5)});
        Line("cr4.la57=", Flag{IsSet(Cr4, 12)});
        Line("efer.lme=", Flag{IsSet(Efer, 8)});
        Line("efer.lma=", Flag{IsSet(Efer, 10)});
        Line("efer.nxe=", Flag{IsSet(Efer, 11)});
        // Leaf 0x80000000 returns the highest extended leaf, so 0x80000001 is consulted for NX
        // (EDX bit 20) only where it exists.
        bool HasNx = Cpu::Cpuid(0x80000000).Eax >= 0x80000001 && IsSet(Cpu::Cpuid(0x80000001).Edx, 20);
        Line("cpu.nx=", Flag{HasNx});
        // RFLAGS comes from the state saved at entry, as code run since then may have changed the
        // live flags. The control registers and selectors are read live.
        uint64_t Flags = probe_entry_state.Flags;
        Line("rflags.if=", Flag{IsSet(Flags, 9)});
        Line("rflags.df=", Flag{IsSet(Flags, 10)});
        Line("rflags.vm=", Flag{IsSet(Flags, 17)});
        const char *Names[] = {"cs", "ds", "es", "ss", "fs", "gs"};
        const Cpu::Segment Segments[] = {Cpu::Segment::CS, Cpu::Segment::DS, Cpu::Segment::ES,
                                         Cpu::Segment::SS, Cpu::Segment::FS, Cpu::Segment::GS};
        for (int i = 0; i < 6; i++)
            Line("seg.", Names[i], "=", Hex{Cpu::Selector(Segments[i])});
    }

    void ReportGdt()
    {
        Cpu::TableRegister Gdt = Cpu::Gdt();
        Line("gdt.base=", Hex{Gdt.Base});
        Line("gdt.limit=", Hex{Gdt.Limit});
        Line("gdt.where=", Where(Gdt.Base));
        PutBacking("gdt", Gdt.Base);
        // The limit is the offset of the last valid byte, hence the + 1: a limit of 0x37 means 56
        // bytes, or 7 descriptors.
        uint64_t Count = (static_cast<uint64_t>(Gdt.Limit) + 1) / 8;
        // The table is read through its own virtual address, so an unmapped page would fault in
        // the loop below; this check has to come first.
        if (!PageTables::Readable(Gdt.Base, Count * 8))
        {
            Line("gdt=unreadable");
            return;
        }
        const uint64_t *Descriptors = reinterpret_cast<const uint64_t *>(Gdt.Base);
        for (uint64_t i = 0; i < Count && i < 16; i++)
        {
            uint64_t D = Descriptors[i];
            Put("gdt["), Put(Dec{i}), Put("]="), Put(DescriptorKind(D));
            if (D != 0)
            {
                // The limit is split across the descriptor. For 0x00cf9a000000ffff the pieces
                // 0xffff and 0xf0000 join to 0xfffff; bit 55 then makes it count 4 KiB units,
                // giving 0xffffffff.
                uint64_t Limit = (D & 0xffff) | ((D >> 32) & 0xf0000);
                if (IsSet(D, 55))
                    Limit = (Limit << 12) | 0xfff;
                uint64_t Base = ((D >> 16) & 0xffffff) | ((D >> 32) & 0xff000000);
                Put(" L="), Put(Flag{IsSet(D, 53)});
                Put(" D="), Put(Flag{IsSet(D, 54)});
                Put(" DPL="), Put(Dec{(D >> 45) & 3});
                Put(" P="), Put(Flag{IsSet(D, 47)});
                Put(" base="), Put(Hex{Base});
                Put(" limit="), Put(Hex{Limit});
            }
            Put('\n');
        }
    }

    void ReportEntry()
    {
        const EntryState &S = probe_entry_state;
        Line("entry.via=", S.Path == EntryPath::Request ? "request" : "elf");
        const char *Names[16] = {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp",
                                 "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
        for (int i = 0; i < 16; i++)
            Line("entry.", Names[i], "=", Hex{S.Registers[i]});
        Line("entry.[rsp]=", Hex{S.WordAtRsp});
        // Index 7 is rsp in the order EntryState lists. It points at the pushed return address, so
        // after a call made with a 16-byte aligned stack rsp_mod16 is 8.
        uint64_t Rsp = S.Registers[7];
        Line("stack.rsp_mod16=", Dec{Rsp % 16});
        Line("stack.where=", Where(Rsp));
        PutBacking("stack", Rsp);
        // The 64 KiB below the loader's pushed word: mapped, writable,
        // bootloader-reclaimable.
        uint64_t Top = Rsp + 8;
        const char *Problem = nullptr;
        uint64_t Where = 0;
        // The start is rounded down to a whole page: Top = 0x20000 checks 16 pages from 0x10000,
        // while Top = 0x20010 checks 17, up to 0x20000. The loop stops at the first problem, so
        // Where still names that page.
        for (uint64_t V = (Top - 0x10000) & ~(Page - 1); V < Top && !Problem; V += Page)
        {
            PageTables::Translation T = PageTables::Translate(V);
            Where = V;
            if (!T.Mapped)
                Problem = "unmapped";
            else if (!T.Writable)
                Problem = "read-only";
            else if (Memmap::Count() && Memmap::TypeOf(T.Physical) != LIMINE_MEMMAP_BOOTLOADER_RECLAIMABLE)
                Problem = "not bootloader-reclaimable";
        }
        if (Problem)
            Line("stack.64k=", Problem, " at ", Hex{Where});
        else
            Line(Memmap::Count() ? "stack.64k=ok" : "stack.64k=mapped (no memory map for its type)");
    }

    void ReportMappings()
    {
        Line("cr3=", Hex{Cpu::Cr3()});
        // The mask keeps bits 12-51, the address of the top table, and drops the low bits of CR3
        // that are not part of it.
        Put("cr3.memtype="), PutMemType(Cpu::Cr3() & 0x000ffffffffff000ull), Put('\n');
        const uint64_t Low[] = {0, 0x1000, 0x100000, FourGiB - Page};
        for (uint64_t A : Low)
            ReportMap(A);
        for (uint64_t A : Low)
            ReportMap(DirectMapBase + A);
        // The first region above 4 GiB (with QEMU's default CPU, the reserved
        // hole at 0xfd00000000): identity and direct map, both ends.
        for (uint64_t i = 0; i < Memmap::Count(); i++)
        {
            const limine_memmap_entry &E = Memmap::Entry(i);
            if (E.base < FourGiB || E.length < Page)
                continue;
            Line("high.region=", Hex{E.base}, " ", Hex{E.length}, " type=", Dec{E.type});
            uint64_t Last = (E.base + E.length - 1) & ~(Page - 1);
            ReportMap(E.base);
            ReportMap(Last);
            ReportMap(DirectMapBase + E.base);
            ReportMap(DirectMapBase + Last);
            break;
        }
        ReportRange("identity.low4g", 0, Page);
        ReportRange("hhdm.low4g", DirectMapBase, 0);
        ReportRegions("memmap.identity", 0, Page);
        ReportRegions("memmap.hhdm", DirectMapBase, 0);
        // Which leaf sizes the loader chose, where memory is and in all.
        ReportSample("2m", 2ull << 20);
        ReportSample("16m", 16ull << 20);
        // Those two only when the responses say where they are.
        if (uint64_t File = KernelFilePhysical())
            ReportSample("kernel_file", File);
        if (uint64_t Last = LastUsablePage())
            ReportSample("last_usable", Last);
        // The identity count takes in the whole lower canonical half, and the hhdm count the 64
        // TiB window from DirectMapBase, so mappings at KernelBase fall outside both.
        ReportLeaves("identity", 0, (1ull << 47) - 1);
        ReportLeaves("hhdm", DirectMapBase, DirectMapBase + DirectMapSpan - 1);
    }

    void ReportKernelImage()
    {
        uint64_t Start = reinterpret_cast<uint64_t>(_kernel_start);
        PageTables::Translation T = PageTables::Translate(Start);
        Line("kernel.start=", Hex{Start});
        Line("kernel.start.physical=", Hex{T.Physical});
        uint64_t Physical = T.Physical;
        const uint64_t Bounds[5] = {Start, reinterpret_cast<uint64_t>(_kernel_text_end),
                                    reinterpret_cast<uint64_t>(_kernel_data_end),
                                    reinterpret_cast<uint64_t>(_kernel_rodata_end), reinterpret_cast<uint64_t>(_kernel_end)};
        // The first guard doubles as the end of bss and the start of the stacks segment, so it
        // must stay the lowest of them. The others must lie below _kernel_end, since ReportSegment
        // subtracts GuardCount pages.
        const uint64_t Guards[] = {reinterpret_cast<uint64_t>(_startup_stack_guard),
                                   reinterpret_cast<uint64_t>(_entry_stack_guard),
                                   reinterpret_cast<uint64_t>(_double_fault_stack_guard),
                                   reinterpret_cast<uint64_t>(_nmi_stack_guard),
                                   reinterpret_cast<uint64_t>(_machine_check_stack_guard),
                                   reinterpret_cast<uint64_t>(_stack_fault_stack_guard)};
        constexpr int GuardCount = sizeof(Guards) / sizeof(Guards[0]);
        // The zero-filled data is .bss, then the stacks from the first guard
        // page on.
        const char *Names[4] = {"text", "data", "rodata", "bss"};
        for (int i = 0; i < 4; i++)
            ReportSegment(Names[i], Bounds[i], i == 3 ? Guards[0] : Bounds[i + 1], Start, Physical);
        ReportSegment("stacks", Guards[0], Bounds[4], Start, Physical, Guards, GuardCount);
        // A bootloader maps whole segments: the gap below each stack stays
        // unmapped.
        bool GuardsUnmapped = true;
        // Guard pages are left out of the stacks segment, so they need this check of their own; a
        // single mapped one turns the result to mapped.
        for (uint64_t Guard : Guards)
            GuardsUnmapped &= !PageTables::Translate(Guard).Mapped;
        Line("kernel.stack_guards=", GuardsUnmapped ? "unmapped" : "mapped");
        // The whole size, guard pages included, must fit in one entry below, because Holding does
        // not join neighbouring entries.
        uint64_t Size = reinterpret_cast<uint64_t>(_kernel_end) - Start;
        Line("kernel.image_size=", Hex{Size});
        if (!Memmap::Count())
            Line("memmap.kernel=no memory map");
        else if (Memmap::Holding(LIMINE_MEMMAP_KERNEL_AND_MODULES, Physical, Size) >= 0)
            Line("memmap.kernel=inside type 6");
        else
            Line("memmap.kernel=not inside one type-6 entry");
    }

    void ReportPageTablePages()
    {
        // The list holds the tables that Translate has walked so far, which is why this section
        // belongs after the ones that translate addresses.
        uint64_t Count = PageTables::VisitedCount();
        Line("pagetables.seen=", Dec{Count});
        if (!Memmap::Count())
        {
            Line("pagetables.reclaimable=unknown (no memory map)");
            return;
        }
        uint64_t Other = 0;
        // A table outside every entry has type -1 and counts as misplaced too.
        for (uint64_t i = 0; i < Count; i++)
            if (Memmap::TypeOf(PageTables::Visited(i)) != LIMINE_MEMMAP_BOOTLOADER_RECLAIMABLE)
            {
                // Other is still 0 at the first misplaced table, so just that one is printed;
                // later ones are only counted.
                if (!Other)
                    Line("pagetables.first_misplaced=", Hex{PageTables::Visited(i)});
                Other++;
            }
        Line("pagetables.reclaimable=", Other ? "no" : "yes");
    }
}

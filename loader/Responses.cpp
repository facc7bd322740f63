/*
 * Builds the protocol's responses in arenas and writes the address of each into the kernel's
 * request. A structure is filled through the loader's own pointer, while the addresses stored
 * inside it are converted for the kernel, and delivery comes last, so a request whose structures
 * did not fit keeps its response field as it was. Running out of room is remembered by the arena
 * and turned into a refusal at the end. The memory map is answered by a separate call, which first
 * adds the entries the options ask for.
 */
#include "Responses.hpp"
#include "AddressSpace.hpp"
#include "TerminalScreen.hpp"
#include "Series.hpp"
#include <boot/protocols/limine.hpp>
#include "stand_in_loader.hpp"

namespace Loader
{
    const char *const BOOTLOADER_NAME = STAND_IN_LOADER_NAME;
    const char *const BOOTLOADER_VERSION = "0.1";

    namespace
    {
        constexpr uint64_t UNKNOWN_MEMORY_TYPE = 9;
        constexpr uint64_t FILLER_SPACING = 0x1000;
        constexpr uint64_t FILLER_LENGTH = 0x100;
        // The revisions a Limine 4.x bootloader gives these responses (the
        // module's follows the series).
        constexpr uint64_t TERMINAL_REVISION = 1, FRAMEBUFFER_REVISION = 1;
        // At revision 1 a framebuffer record goes on with the video modes.
        constexpr uint64_t FRAMEBUFFER_RECORD_SIZE = sizeof(limine_framebuffer) + sizeof(limine_framebuffer_modes);

        // Stores the response's address in the request's response field.
        void Deliver(const HandOff &Hand, Request Which, const Arena &Memory, const void *Response)
        {
            uint64_t Address = Memory.Handed(Response);
            // The response pointer follows the 32-byte identifier and an 8-byte revision, hence
            // 40. The offset means something only for a request that was found, so callers test
            // Wanted first.
            CopyBytes(Hand.Image + Hand.Requests->At(Which) + 40, &Address, 8);
        }

        bool Wanted(const HandOff &Hand, Request Which, Loader::Answer Option)
        {
            // A withheld answer is treated just like a request the kernel does not have: nothing
            // is written into the image.
            return Hand.Requests->Has(Which) && !Hand.Options->Withheld(Option);
        }

        // The memory comes zeroed, so a field that is not set afterwards, such as the revision of
        // several responses, reads as 0. The constructor is not run.
        template <typename T>
        T *Make(Arena &Memory) { return static_cast<T *>(Memory.Take(sizeof(T))); }

        // Count elements, with room for one even when Count is 0, so that
        // an empty list still has an address to hand over.
        template <typename T>
        T *MakeArray(Arena &Memory, uint64_t Count)
        {
            return static_cast<T *>(Memory.Take(sizeof(T) * (Count ? Count : 1)));
        }

        // Returns the loader's own pointer, or null when the arena is full; it still has to go
        // through Handed before the kernel gets it. The one byte beyond LongLength leaves room for
        // the terminator.
        char *LongOrCopy(Arena &Memory, Text Value, bool Long, uint64_t LongLength, bool Blank)
        {
            if (!Long)
                return Memory.Copy(Value);
            char *Out = static_cast<char *>(Memory.Take(LongLength + 1));
            if (Out)
                MakeLongString(Value, LongLength, Blank, Out);
            return Out;
        }

        // A path with a leading slash from a file name as given.
        char *PathOf(Arena &Memory, Text Name, bool Long)
        {
            Text Base = Name.BaseName();
            // Two bytes more than the base name: the slash and the terminator, which Take has
            // already zeroed. A base name of 10 characters takes 12 bytes. For a long path this
            // short string is the source and stays in the arena beside the long one.
            char *Slashed = static_cast<char *>(Memory.Take(Base.Length + 2));
            if (!Slashed)
                return nullptr;
            Slashed[0] = '/';
            CopyBytes(Slashed + 1, Base.Data, Base.Length);
            return Long ? LongOrCopy(Memory, Text::Of(Slashed), true, LONG_MODULE_PATH_LENGTH, false) : Slashed;
        }

        // Cmdline is passed apart from the module because the kernel file's command line comes
        // from the hand-off, not from its BootModule. The file's contents are not copied: the
        // record points at them where they were loaded.
        limine_file *MakeFile(Arena &Memory, const BootModule &Module, Text Cmdline, bool LongPath, bool LongCmdline)
        {
            auto *File = Make<limine_file>(Memory);
            char *Path = PathOf(Memory, Module.Name, LongPath);
            char *Line = LongOrCopy(Memory, Cmdline, LongCmdline, LONG_MODULE_CMDLINE_LENGTH, true);
            // All three are tested at once, as a failed Take does no harm to the ones after it. A
            // null return tells the caller to leave the whole response undelivered.
            if (!File || !Path || !Line)
                return nullptr;
            File->revision = 0;
            File->address = reinterpret_cast<void *>(Module.Physical + DIRECT_MAP_OFFSET);
            File->size = Module.Size;
            File->path = reinterpret_cast<char *>(Memory.Handed(Path));
            File->cmdline = reinterpret_cast<char *>(Memory.Handed(Line));
            File->media_type = LIMINE_MEDIA_TYPE_GENERIC;
            return File;
        }

        template <typename T>
        T *Handed(const Arena &Memory, const void *Pointer) { return reinterpret_cast<T *>(Memory.Handed(Pointer)); }

        // A framebuffer's or a video mode's masks into the protocol's record of either.
        template <typename Record, typename Mode>
        void CopyMasks(Record &To, const Mode &From)
        {
            To.red_mask_size = From.RedSize;
            To.red_mask_shift = From.RedShift;
            To.green_mask_size = From.GreenSize;
            To.green_mask_shift = From.GreenShift;
            To.blue_mask_size = From.BlueSize;
            To.blue_mask_shift = From.BlueShift;
        }

        // Returns the record of framebuffer 0 for the terminal's answer to point at, even when the
        // framebuffer request itself goes unanswered. Null means that there is no framebuffer or
        // that the arena ran out; the caller tells the two apart by the arena's overflow flag.
        limine_framebuffer *AnswerFramebuffers(const HandOff &Hand, Arena &Memory)
        {
            const FramebufferMode &Mode = Hand.Framebuffer;
            if (!Mode.Present)
                return nullptr;
            auto *Record = static_cast<limine_framebuffer *>(Memory.Take(FRAMEBUFFER_RECORD_SIZE));
            if (!Record)
                return nullptr;
            Record->address = reinterpret_cast<void *>(Mode.Physical + DIRECT_MAP_OFFSET);
            Record->width = Mode.Width;
            Record->height = Mode.Height;
            Record->pitch = Mode.Pitch;
            Record->bpp = Mode.BitsPerPixel;
            Record->memory_model = Mode.MemoryModel;
            CopyMasks(*Record, Mode);
            Record->edid_size = Mode.EdidPhysical ? Mode.EdidSize : 0;
            Record->edid = Mode.EdidPhysical ? reinterpret_cast<void *>(Mode.EdidPhysical + DIRECT_MAP_OFFSET) : nullptr;
            // The terminal still needs the record here. Its tail for the video modes stays zeroed,
            // which reads as an empty list.
            if (!Wanted(Hand, Request::Framebuffer, Loader::Answer::Framebuffer))
                return Record;

            // One list, shared by every copy of the record.
            auto **Modes = MakeArray<limine_video_mode *>(Memory, Mode.ModeCount);
            if (!Modes)
                return nullptr;
            for (uint64_t i = 0; i < Mode.ModeCount; i++)
            {
                auto *To = Make<limine_video_mode>(Memory);
                if (!To)
                    return nullptr;
                const VideoMode &From = Mode.Modes[i];
                To->pitch = From.Pitch;
                To->width = From.Width;
                To->height = From.Height;
                To->bpp = From.BitsPerPixel;
                To->memory_model = LIMINE_FRAMEBUFFER_RGB;
                CopyMasks(*To, From);
                Modes[i] = Handed<limine_video_mode>(Memory, To);
            }
            limine_framebuffer_modes ModeList{Mode.ModeCount, Handed<limine_video_mode *>(Memory, Modes)};
            // The mode list sits directly behind the base record, in the extra room of
            // FRAMEBUFFER_RECORD_SIZE. It has to be written before the record is copied below, or
            // the copies would carry an empty list.
            CopyBytes(reinterpret_cast<uint8_t *>(Record) + sizeof(limine_framebuffer), &ModeList, sizeof(ModeList));

            const LoaderOptions &O = *Hand.Options;
            // With the option set to 3, the list holds the record itself and two copies of it;
            // with 0 it is empty but still has an address.
            uint64_t Count = O.HasFramebuffers ? O.Framebuffers : 1;
            auto *Response = Make<limine_framebuffer_response>(Memory);
            auto **List = MakeArray<limine_framebuffer *>(Memory, Count);
            if (!Response || !List)
                return nullptr;
            for (uint64_t i = 0; i < Count; i++)
            {
                // Entry 0 is the record itself, so the terminal and the framebuffer list refer to
                // the same one. An address set by option is put in after this loop, because the
                // copies are taken from this record; the terminal's framebuffer therefore shows
                // that address too.
                auto *Copy = i ? static_cast<limine_framebuffer *>(Memory.Take(FRAMEBUFFER_RECORD_SIZE)) : Record;
                if (!Copy)
                    return nullptr;
                if (Copy != Record)
                    CopyBytes(Copy, Record, FRAMEBUFFER_RECORD_SIZE);
                List[i] = Handed<limine_framebuffer>(Memory, Copy);
            }
            // Only framebuffer 0's: its copies keep the true one.
            if (O.HasFramebufferAddress)
                Record->address = reinterpret_cast<void *>(O.FramebufferAddress);
            Response->revision = FRAMEBUFFER_REVISION;
            // A zeroed answer changes the count alone: the list behind it is still filled in and
            // its address handed over.
            Response->framebuffer_count = O.Zeroed(Loader::Answer::Framebuffer) ? 0 : Count;
            Response->framebuffers = Handed<limine_framebuffer *>(Memory, List);
            Deliver(Hand, Request::Framebuffer, Memory, Response);
            return Record;
        }
    }

    void *Arena::Take(uint64_t Bytes)
    {
        // Offsets are rounded up to 16, so with 20 bytes used a request for 8 starts at 32 and
        // leaves 40 used. The pointer is aligned only as far as Base is.
        uint64_t Start = AlignUp(Used, Alignment);
        // Start is compared with Size first so that the subtraction cannot wrap, and Bytes is
        // compared with what is left because Start + Bytes could overflow. Once Overflow is set,
        // smaller requests that would fit fail as well, which lets callers check once at the end.
        if (Overflow || Start > Size || Bytes > Size - Start)
        {
            Overflow = true;
            return nullptr;
        }
        Used = Start + Bytes;
        FillBytes(Base + Start, 0, Bytes);
        return Base + Start;
    }

    char *Arena::Copy(Text Piece)
    {
        // The byte past the text is the terminator, already zeroed by Take.
        auto *Out = static_cast<char *>(Take(Piece.Length + 1));
        if (Out)
            CopyBytes(Out, Piece.Data, Piece.Length);
        return Out;
    }

    uint64_t Arena::Handed(const void *Pointer) const
    {
        // Null stays null, so an optional pointer, such as a missing framebuffer or kernel file,
        // can be passed without a test.
        if (!Pointer)
            return 0;
        // A pointer 0x40 into an arena at physical 0x200000 becomes the direct map's base plus
        // 0x200040. This holds only for a pointer from this same arena: one from Display converted
        // through Memory would come out wrong, so each response must be converted and delivered
        // with the arena it was taken from.
        return Physical + uint64_t(static_cast<const uint8_t *>(Pointer) - Base) + DIRECT_MAP_OFFSET;
    }

    // On false some requests may already have their responses, so the caller has to give up rather
    // than start the kernel. Memory and Display may be the same arena.
    bool AnswerRequests(const HandOff &Hand, Arena &Memory, Arena &Display, Message &Error)
    {
        const LoaderOptions &O = *Hand.Options;
        const SeriesFacts &Series = SeriesOf(O.Series);
        using A = Loader::Answer;

        if (Wanted(Hand, Request::BootloaderInfo, A::BootloaderInfo))
        {
            auto *Response = Make<limine_bootloader_info_response>(Memory);
            char *Name = LongOrCopy(Memory, Text::Of(BOOTLOADER_NAME), O.LongBootloaderName, LONG_BOOTLOADER_NAME_LENGTH, false);
            char *Version = LongOrCopy(Memory, Text::Of(BOOTLOADER_VERSION), O.LongBootloaderVersion, LONG_BOOTLOADER_VERSION_LENGTH, false);
            if (Response && Name && Version)
            {
                Response->name = Handed<char>(Memory, Name);
                Response->version = Handed<char>(Memory, Version);
                Deliver(Hand, Request::BootloaderInfo, Memory, Response);
            }
        }

        // Runs before the terminal's answer, which points at the record it returns, and runs
        // whether or not the framebuffer was asked for.
        limine_framebuffer *Framebuffer = AnswerFramebuffers(Hand, Display);

        if (Series.Terminal && (Hand.Framebuffer.Present || Hand.TextModeTerminal) && Wanted(Hand, Request::Terminal, A::Terminal))
        {
            auto *Response = Make<limine_terminal_response>(Display);
            auto *Terminal = Make<limine_terminal>(Display);
            auto **List = MakeArray<limine_terminal *>(Display, 1);
            const FramebufferMode &Mode = Hand.Framebuffer;
            TerminalGrid Grid = TerminalGridFor(Mode.Width, Mode.Height, O.HasTermMargin ? O.TermMargin : 0);
            // A grid without columns means that the margin uses up the screen. In text mode the
            // grid is ignored in favour of 80 by 25, so the margin cannot cause a refusal there.
            if (Mode.Present && !Grid.Columns)
            {
                Error.Add("loader: term-margin=").AddDecimal(O.TermMargin).Add(" leaves no terminal cell on the ")
                    .AddDecimal(Mode.Width).Add("x").AddDecimal(Mode.Height).Add(" framebuffer");
                return false;
            }
            if (Response && Terminal && List)
            {
                Terminal->columns = Mode.Present ? Grid.Columns : 80;
                Terminal->rows = Mode.Present ? Grid.Rows : 25;
                Terminal->framebuffer = Handed<limine_framebuffer>(Display, Framebuffer);
                List[0] = Handed<limine_terminal>(Display, Terminal);
                Response->revision = TERMINAL_REVISION;
                Response->terminal_count = O.Zeroed(A::Terminal) ? 0 : 1;
                Response->terminals = Handed<limine_terminal *>(Display, List);
                // Passed on as it is, without the direct-map offset: it is the address of code,
                // not of something in the arena.
                Response->write = reinterpret_cast<limine_terminal_write>(Hand.TerminalWrite);
                Deliver(Hand, Request::Terminal, Display, Response);
            }
        }

        if (Wanted(Hand, Request::EntryPoint, A::EntryPoint))
            if (auto *Response = Make<limine_entry_point_response>(Memory))
                Deliver(Hand, Request::EntryPoint, Memory, Response);

        if (Wanted(Hand, Request::KernelAddress, A::KernelAddress))
            if (auto *Response = Make<limine_kernel_address_response>(Memory))
            {
                // Both bases go over as plain numbers, without the direct-map offset; the kernel
                // takes their difference to turn its own virtual addresses into physical ones.
                Response->physical_base = Hand.KernelPhysical;
                Response->virtual_base = Hand.KernelVirtual;
                Deliver(Hand, Request::KernelAddress, Memory, Response);
            }

        // Without an RSDP the request stays unanswered, unless the option asks for a response
        // whose address is null. That null comes from the zeroed memory, and the option wins even
        // when the firmware has an RSDP.
        if (Wanted(Hand, Request::Rsdp, A::Rsdp) && (Hand.RsdpPhysical || O.NullRsdpAddress))
            if (auto *Response = Make<limine_rsdp_response>(Memory))
            {
                if (!O.NullRsdpAddress)
                    Response->address = reinterpret_cast<void *>(Hand.RsdpPhysical + DIRECT_MAP_OFFSET);
                Deliver(Hand, Request::Rsdp, Memory, Response);
            }

        if (Wanted(Hand, Request::KernelFile, A::KernelFile))
        {
            auto *Response = Make<limine_kernel_file_response>(Memory);
            limine_file *File = O.NullKernelFile ? nullptr : MakeFile(Memory, Hand.KernelFile, Hand.KernelCmdline, false, O.LongCmdline);
            // A null File is either what the option asked for or a full arena; only the first is
            // delivered.
            if (Response && (File || O.NullKernelFile))
            {
                Response->kernel_file = Handed<limine_file>(Memory, File);
                Deliver(Hand, Request::KernelFile, Memory, Response);
            }
        }

        if (Wanted(Hand, Request::Module, A::Module))
        {
            uint64_t Count = O.HasModules ? O.Modules : uint64_t(Hand.ModuleCount);
            // Also keeps the remainder below from dividing by zero. A count of 0 is fine: the loop
            // does not run and an empty list is delivered.
            if (Count && !Hand.ModuleCount)
            {
                Error.Add("loader: modules=N needs at least one module to repeat");
                return false;
            }
            auto *Response = Make<limine_module_response>(Memory);
            auto **List = MakeArray<limine_file *>(Memory, Count);
            bool Complete = Response && List;
            for (uint64_t i = 0; Complete && i < Count; i++)
            {
                // Modules repeat in turn: with two loaded and a count of 5 the list is 0, 1, 0, 1,
                // 0. A count of 1 hands over just the first. Repeats get records and strings of
                // their own but share the module's contents.
                const BootModule &Module = Hand.Modules[i % uint64_t(Hand.ModuleCount)];
                bool First = i == 0;
                limine_file *File = MakeFile(Memory, Module, Module.Cmdline, First && O.LongModulePath, First && O.LongModuleCmdline);
                Complete = File != nullptr;
                List[i] = Handed<limine_file>(Memory, File);
            }
            if (Complete)
            {
                Response->revision = Series.ModuleRevision;
                Response->module_count = O.Zeroed(A::Module) ? 0 : Count;
                Response->modules = Handed<limine_file *>(Memory, List);
                Deliver(Hand, Request::Module, Memory, Response);
            }
        }

        if (Wanted(Hand, Request::Hhdm, A::Hhdm))
            if (auto *Response = Make<limine_hhdm_response>(Memory))
            {
                Response->offset = DIRECT_MAP_OFFSET;
                Deliver(Hand, Request::Hhdm, Memory, Response);
            }

        // Gathers up the failures that the blocks above passed over by not delivering.
        if (Memory.Overflowed() || Display.Overflowed())
        {
            Error.Add("loader: out of memory for the responses");
            return false;
        }
        return true;
    }

    bool AnswerMemmap(const HandOff &Hand, Arena &Memory, MemoryMapBuilder &Map, Message &Error)
    {
        const LoaderOptions &O = *Hand.Options;
        // Comes before the padding, so that the entry of unknown type counts towards the exact
        // number asked for.
        if (O.MemmapUnknownType && !Map.AddFiller(1, UNKNOWN_MEMORY_TYPE, LOW_MEMORY_END, FILLER_SPACING, FILLER_LENGTH))
        {
            Error.Add("loader: no room in the memory map for an entry of unknown type");
            return false;
        }
        if (O.HasMemmapEntries)
        {
            // Entries can be added but not dropped, so a smaller number is refused. With 12
            // entries in the map and 20 asked for, 8 are added; their type 1 is the protocol's
            // reserved memory, which a kernel does not allocate from.
            if (O.MemmapEntries < uint64_t(Map.Size()))
            {
                Error.Add("loader: memmap-entries=").AddDecimal(O.MemmapEntries).Add(" is fewer than the ").AddDecimal(uint64_t(Map.Size())).Add(" entries of the memory map");
                return false;
            }
            if (!Map.AddFiller(int(O.MemmapEntries) - Map.Size(), 1, LOW_MEMORY_END, FILLER_SPACING, FILLER_LENGTH))
            {
                Error.Add("loader: no room in the memory map for ").AddDecimal(O.MemmapEntries).Add(" entries");
                return false;
            }
        }
        // Checked ahead of the request, so too large a map is refused even when the kernel did not
        // ask for one.
        if (Map.Full())
        {
            Error.Add("loader: the memory map has more than ").AddDecimal(MemoryMapBuilder::Capacity).Add(" entries");
            return false;
        }
        if (!Wanted(Hand, Request::Memmap, Loader::Answer::Memmap))
            return true;

        uint64_t Count = uint64_t(Map.Size());
        auto *Response = Make<limine_memmap_response>(Memory);
        // The protocol wants an array of pointers to entries, hence two blocks: the records side
        // by side, and the list of their addresses. Map must not change after this point, since
        // the records are copies.
        auto **List = MakeArray<limine_memmap_entry *>(Memory, Count);
        auto *Records = MakeArray<limine_memmap_entry>(Memory, Count);
        if (!Response || !List || !Records)
        {
            Error.Add("loader: out of memory for the memory map");
            return false;
        }
        for (uint64_t i = 0; i < Count; i++)
        {
            Records[i] = {Map[int(i)].Base, Map[int(i)].Length, Map[int(i)].Type};
            List[i] = Handed<limine_memmap_entry>(Memory, &Records[i]);
        }
        Response->entry_count = O.Zeroed(Loader::Answer::Memmap) ? 0 : Count;
        Response->entries = Handed<limine_memmap_entry *>(Memory, List);
        Deliver(Hand, Request::Memmap, Memory, Response);
        return true;
    }
}

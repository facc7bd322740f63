// The loader's kernel-file check on arbitrary files, and the loading plan it
// leads to. A file the check accepts must really pass every check, and the
// plan (one zero-filled run of Span bytes, each segment copied to its offset
// from the lowest address) must copy only file bytes into that run.
#include <cstring>
#include <memory>
#include <vector>

#include "ElfCheck.hpp"
#include "FuzzCheck.hpp"

using namespace Loader;

namespace
{
    // Start of the last page of the 64-bit address space. An end at or below it can be rounded up
    // to a whole page without wrapping to zero.
    constexpr uint64_t LastPage = ~0ULL & ~(SMALL_PAGE - 1);
    // Plans up to this span are carried out for real, in a block of exactly
    // that size; larger ones are checked by arithmetic alone.
    constexpr uint64_t LargestRealPlan = 16ULL << 20;

    // Copies the header out because Offset may be unaligned. It checks no bounds: the caller must
    // already know that the whole header lies in File.
    ProgramHeader HeaderAt(const std::vector<uint8_t> &File, uint64_t Offset)
    {
        ProgramHeader P;
        std::memcpy(&P, File.data() + Offset, sizeof(P));
        return P;
    }

    // Judges an accepted file anew from its raw bytes, without asking the checker's own helpers
    // until the entry test at the end. The order matters: the header checks bound the table before
    // it is read, and the address checks rule out wrapping before any ends are added.
    void CheckAccepted(const std::vector<uint8_t> &File, const KernelLayout &Layout)
    {
        const uint64_t Size = File.size();
        FUZZ_CHECK(Size >= sizeof(ElfHeader), "accepted a file shorter than its header");
        ElfHeader H;
        std::memcpy(&H, File.data(), sizeof(H));
        FUZZ_CHECK(std::memcmp(H.Ident, "\x7f" "ELF", 4) == 0 && H.Ident[4] == ELF_CLASS_64 &&
                       H.Ident[5] == ELF_DATA_LITTLE_ENDIAN && H.Machine == ELF_MACHINE_X86_64 &&
                       H.Type == ELF_TYPE_EXECUTABLE,
                   "accepted a file that is not an x86-64 ELF64 executable");
        FUZZ_CHECK(H.ProgramHeaderEntrySize == sizeof(ProgramHeader), "accepted program headers of %u bytes",
                   H.ProgramHeaderEntrySize);
        // The offset is tested first so that the subtraction cannot wrap. In a 120-byte file with
        // the table at 64, 56 bytes remain: one 56-byte header fits, two do not.
        FUZZ_CHECK(H.ProgramHeaderOffset <= Size &&
                       uint64_t(H.ProgramHeaderCount) * sizeof(ProgramHeader) <= Size - H.ProgramHeaderOffset,
                   "accepted program headers past the file's end");
        FUZZ_CHECK(Layout.Entry == H.Entry, "the entry is not the header's");

        int Loads = 0;
        for (int i = 0; i < H.ProgramHeaderCount; i++)
        {
            const ProgramHeader P = HeaderAt(File, H.ProgramHeaderOffset + uint64_t(i) * sizeof(ProgramHeader));
            // Segments without memory take no place in the layout. For a note, a load, an empty
            // load and another load, the layout must hold headers 1 and 3, in that order.
            if (P.Type != ELF_SEGMENT_LOAD || P.MemorySize == 0)
                continue;
            FUZZ_CHECK(Loads < Layout.SegmentCount, "a loadable segment is missing from the layout");
            const KernelSegment &S = Layout.Segments[Loads++];
            FUZZ_CHECK(S.HeaderIndex == i && S.VirtualAddress == P.VirtualAddress && S.MemorySize == P.MemorySize &&
                           S.FileOffset == P.Offset && S.FileSize == P.FileSize && S.Flags == P.Flags,
                       "segment %d is not program header %d", Loads - 1, i);
        }
        FUZZ_CHECK(Loads == Layout.SegmentCount && Loads >= 1 && Loads <= MAX_KERNEL_SEGMENTS,
                   "%d loadable segments, %d in the layout", Loads, Layout.SegmentCount);

        // Start values that any segment replaces; at least one exists, as checked just above.
        uint64_t Lowest = ~0ULL, Highest = 0;
        for (int i = 0; i < Layout.SegmentCount; i++)
        {
            const KernelSegment &S = Layout.Segments[i];
            FUZZ_CHECK(S.FileSize <= S.MemorySize, "segment %d holds more file bytes than memory", i);
            // Comparing with what is left after FileOffset avoids a sum that could wrap for a huge
            // FileSize.
            FUZZ_CHECK(S.FileOffset <= Size && S.FileSize <= Size - S.FileOffset, "segment %d runs past the file", i);
            FUZZ_CHECK(S.VirtualAddress >= KERNEL_LOWEST_ADDRESS, "segment %d lies below kernel space", i);
            // Its last page, rounded up, must still be addressable.
            FUZZ_CHECK(S.VirtualAddress <= LastPage && S.MemorySize <= LastPage - S.VirtualAddress,
                       "segment %d at %#llx of %#llx bytes runs past the end of the address space", i,
                       static_cast<unsigned long long>(S.VirtualAddress), static_cast<unsigned long long>(S.MemorySize));
            // Each pair is compared once. Ends are exclusive, so a segment may start exactly where
            // another stops, and two may share a page as long as their bytes do not meet.
            for (int j = 0; j < i; j++)
            {
                const KernelSegment &T = Layout.Segments[j];
                FUZZ_CHECK(S.VirtualAddress + S.MemorySize <= T.VirtualAddress ||
                               T.VirtualAddress + T.MemorySize <= S.VirtualAddress,
                           "segments %d and %d overlap", j, i);
            }
            Lowest = std::min(Lowest, S.VirtualAddress);
            Highest = std::max(Highest, S.VirtualAddress + S.MemorySize);
        }
        // With 4 KiB pages, segments covering 0x1234 to 0x3001 within some region give bounds of
        // 0x1000 and 0x4000: the base rounds down, the end up.
        FUZZ_CHECK(Layout.VirtualBase == AlignDown(Lowest, SMALL_PAGE) &&
                       Layout.VirtualEnd == AlignDown(Highest + SMALL_PAGE - 1, SMALL_PAGE),
                   "the layout's bounds are not the segments' bounds in whole pages");

        // The plan: every segment's memory, and so every byte it copies,
        // lies inside the run of Span bytes.
        const uint64_t Span = Layout.Span();
        for (int i = 0; i < Layout.SegmentCount; i++)
        {
            const KernelSegment &S = Layout.Segments[i];
            // Cannot wrap: VirtualBase is the lowest segment address rounded down, so it is never
            // above S.VirtualAddress.
            const uint64_t At = S.VirtualAddress - Layout.VirtualBase;
            FUZZ_CHECK(At <= Span && S.MemorySize <= Span - At, "segment %d lies outside the run of %#llx bytes", i,
                       static_cast<unsigned long long>(Span));
        }
        if (Span <= LargestRealPlan)
        {
            // Exactly Span bytes, so a fill or copy that leaves the run hits the end of the block.
            // Only FileSize bytes are copied per segment; the rest of its memory keeps the zeros.
            auto Run = std::make_unique<uint8_t[]>(Span);
            FillBytes(Run.get(), 0, Span);
            for (int i = 0; i < Layout.SegmentCount; i++)
            {
                const KernelSegment &S = Layout.Segments[i];
                CopyBytes(Run.get() + (S.VirtualAddress - Layout.VirtualBase), File.data() + S.FileOffset, S.FileSize);
            }
        }
        for (int i = 0; i < Layout.SegmentCount; i++)
        {
            const KernelSegment &S = Layout.Segments[i];
            // Measures the entry's distance from the segment's start, which needs no end address.
            // The end is exclusive: in a segment of 0x100 bytes, offset 0xff is inside and 0x100
            // is not.
            const bool Inside = S.VirtualAddress <= H.Entry && H.Entry - S.VirtualAddress < S.MemorySize;
            if (Inside && (S.Flags & ELF_SEGMENT_EXECUTE))
                FUZZ_CHECK(Layout.IsExecutable(H.Entry), "the entry in executable segment %d is not executable", i);
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    // Data[0] steers the repair and is not part of the file, so an input of one byte tests the
    // empty file.
    if (Size < 1)
        return 0;
    // The first byte may repair the identifying fields, so that most inputs
    // reach the program headers.
    std::vector<uint8_t> File(Data + 1, Data + Size);
    // Bit 0 turns the repair on and bit 1 acts only within it: 1 fixes the identifying fields, 3
    // also places the table right after the header, 2 changes nothing. With bit 0 clear the raw
    // header goes through, which keeps the rejections covered.
    if ((Data[0] & 1) && File.size() >= sizeof(ElfHeader))
    {
        ElfHeader H;
        std::memcpy(&H, File.data(), sizeof(H));
        std::memcpy(H.Ident, "\x7f" "ELF", 4);
        H.Ident[4] = ELF_CLASS_64;
        H.Ident[5] = ELF_DATA_LITTLE_ENDIAN;
        H.Machine = ELF_MACHINE_X86_64;
        H.Type = ELF_TYPE_EXECUTABLE;
        H.ProgramHeaderEntrySize = sizeof(ProgramHeader);
        if (Data[0] & 2)
            H.ProgramHeaderOffset = sizeof(ElfHeader);
        // At most 31 headers remain, so a small input can hold the whole table: 0x1234 becomes
        // 0x14, which is 20.
        H.ProgramHeaderCount &= 0x1F;
        std::memcpy(File.data(), &H, sizeof(H));
    }
    // A block of exactly the file's size: reading past it is a report.
    auto Exact = std::make_unique<uint8_t[]>(File.size());
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!File.empty())
        std::memcpy(Exact.get(), File.data(), File.size());

    KernelLayout Layout;
    // The checker sees only the exact block; CheckAccepted later reads the same bytes from File.
    // Layout is looked at only after a Fit verdict.
    const ElfCheckResult Result = CheckKernelFile(Exact.get(), File.size(), Layout);
    Message Line;
    DescribeElfCheck(Result, Line);
    // Holds for every verdict, Fit included. The prefix is 8 characters long, so a longer line
    // must say something after it, and strlen agreeing with Length() means no zero byte inside the
    // text.
    FUZZ_CHECK(Line.Length() > 8 && std::strncmp(Line.CString(), "loader: ", 8) == 0 &&
                   std::strlen(Line.CString()) == Line.Length(),
               "the verdict's line is \"%s\"", Line.CString());
    if (Result.Verdict == ElfVerdict::Fit)
        CheckAccepted(File, Layout);
    return 0;
}

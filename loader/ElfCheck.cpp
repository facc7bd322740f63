/*
 * Decides whether a kernel file can be loaded and, in the same pass, records where its loadable
 * segments go. The checks run from the file header to the program header table to the individual
 * segments, and each relies on the bounds proved before it. The first failure ends the pass with a
 * verdict and the value that caused it, which DescribeElfCheck turns into one line of text. The
 * layout is complete only when the verdict is Fit.
 */
#include "ElfCheck.hpp"

namespace Loader
{
    namespace
    {

        // Also builds the successful result, with Fit as the verdict. An index of -1 means that no
        // program header is concerned.
        ElfCheckResult Fail(ElfVerdict Verdict, uint64_t Detail = 0, int Segment = -1, int Other = -1)
        {
            return {Verdict, Detail, Segment, Other};
        }

        // The file may sit at any alignment, so headers are copied out.
        template <typename T>
        T ReadAt(const uint8_t *File, uint64_t Offset)
        {
            // There is no bounds check here: the caller must have shown that sizeof(T) bytes from
            // Offset lie inside the file.
            T Value;
            CopyBytes(&Value, File + Offset, sizeof(T));
            return Value;
        }
    }

    // The end of a segment is exclusive. Subtracting the start first, once Address is known not to
    // be below it, avoids computing an end that could wrap: for a segment of 0x1000 bytes, offset
    // 0xfff is inside and 0x1000 is not.
    bool KernelLayout::IsExecutable(uint64_t Address) const
    {
        for (int i = 0; i < SegmentCount; i++)
        {
            const KernelSegment &S = Segments[i];
            if ((S.Flags & ELF_SEGMENT_EXECUTE) && Address >= S.VirtualAddress && Address - S.VirtualAddress < S.MemorySize)
                return true;
        }
        return false;
    }

    ElfCheckResult CheckKernelFile(const uint8_t *File, uint64_t Size, KernelLayout &Layout)
    {
        // Clears what an earlier call left, since SegmentCount serves as the append position
        // below. After a failure the layout may hold the segments accepted so far, with
        // VirtualBase and VirtualEnd still zero.
        Layout = {};
        if (Size < sizeof(ElfHeader))
            return Fail(ElfVerdict::ShorterThanHeader, Size);
        ElfHeader Header = ReadAt<ElfHeader>(File, 0);
        if (!SameBytes(Header.Ident, "\x7f" "ELF", 4))
            return Fail(ElfVerdict::BadMagic);
        if (Header.Ident[4] != ELF_CLASS_64)
            return Fail(ElfVerdict::NotElf64, Header.Ident[4]);
        if (Header.Ident[5] != ELF_DATA_LITTLE_ENDIAN)
            return Fail(ElfVerdict::NotLittleEndian, Header.Ident[5]);
        if (Header.Machine != ELF_MACHINE_X86_64)
            return Fail(ElfVerdict::NotX86_64, Header.Machine);
        if (Header.Type != ELF_TYPE_EXECUTABLE)
            return Fail(ElfVerdict::NotExecutable, Header.Type);
        // The entry size matters only when there are entries. A file with none passes here and
        // ends as NoLoadSegment.
        if (Header.ProgramHeaderCount && Header.ProgramHeaderEntrySize != sizeof(ProgramHeader))
            return Fail(ElfVerdict::BadProgramHeaderSize, Header.ProgramHeaderEntrySize);
        uint64_t TableSize = uint64_t(Header.ProgramHeaderCount) * sizeof(ProgramHeader);
        // Comparing with the space left avoids a sum that a huge offset could wrap, and the first
        // test keeps the subtraction from going below zero. With a 100-byte file and the table at
        // 64, 36 bytes are left, so a single 56-byte header is refused.
        if (Header.ProgramHeaderOffset > Size || TableSize > Size - Header.ProgramHeaderOffset)
            return Fail(ElfVerdict::ShorterThanProgramHeaders, Size);

        uint64_t Lowest = ~0ull, Highest = 0;
        for (int i = 0; i < Header.ProgramHeaderCount; i++)
        {
            ProgramHeader P = ReadAt<ProgramHeader>(File, Header.ProgramHeaderOffset + uint64_t(i) * sizeof(ProgramHeader));
            // Empty segments are skipped before the other tests, so they neither use up a slot nor
            // get refused for their address.
            if (P.Type != ELF_SEGMENT_LOAD || P.MemorySize == 0)
                continue;
            // Tested before the append, so the array cannot overflow: 16 loadable segments fit and
            // the 17th is refused.
            if (Layout.SegmentCount == MAX_KERNEL_SEGMENTS)
                return Fail(ElfVerdict::TooManySegments, MAX_KERNEL_SEGMENTS);
            if (P.FileSize > P.MemorySize)
                return Fail(ElfVerdict::FileSizeAboveMemorySize, P.FileSize, i);
            if (P.Offset > Size || P.FileSize > Size - P.Offset)
                return Fail(ElfVerdict::ShorterThanSegment, Size, i);
            if (P.VirtualAddress < KERNEL_LOWEST_ADDRESS)
                return Fail(ElfVerdict::SegmentBelowKernelSpace, P.VirtualAddress, i);
            // The end, rounded up to a page, must still be addressable: a
            // segment starting inside the last page has no such end.
            constexpr uint64_t LAST_PAGE = AlignDown(~0ull, SMALL_PAGE);
            // For a segment at 0xffffffffffffe000 the room left is 0x1000 bytes: that size passes
            // and 0x1001 is refused. The additions of address and size below depend on this test
            // to stay free of wrapping.
            if (P.VirtualAddress > LAST_PAGE || P.MemorySize > LAST_PAGE - P.VirtualAddress)
                return Fail(ElfVerdict::SegmentWraps, P.VirtualAddress, i);
            for (int j = 0; j < Layout.SegmentCount; j++)
            {
                const KernelSegment &Q = Layout.Segments[j];
                // Both ranges exclude their end, so segments that merely touch pass. Two segments
                // may also share a page without sharing a byte; MapKernel then merges their
                // permissions. The index reported is the one from the file's table, which differs
                // from j once a header has been skipped.
                if (P.VirtualAddress < Q.VirtualAddress + Q.MemorySize && Q.VirtualAddress < P.VirtualAddress + P.MemorySize)
                    return Fail(ElfVerdict::SegmentsOverlap, P.VirtualAddress, i, Q.HeaderIndex);
            }
            Layout.Segments[Layout.SegmentCount++] = {P.VirtualAddress, P.MemorySize, P.Offset, P.FileSize, P.Flags, i};
            if (P.VirtualAddress < Lowest)
                Lowest = P.VirtualAddress;
            if (P.VirtualAddress + P.MemorySize > Highest)
                Highest = P.VirtualAddress + P.MemorySize;
        }
        if (!Layout.SegmentCount)
            return Fail(ElfVerdict::NoLoadSegment);
        // Rounding outwards makes the range cover whole pages: segments spanning
        // 0xffffffff80000200 to 0xffffffff80003001 give a base of 0xffffffff80000000 and an end of
        // 0xffffffff80004000.
        Layout.VirtualBase = AlignDown(Lowest, SMALL_PAGE);
        Layout.VirtualEnd = AlignUp(Highest, SMALL_PAGE);
        Layout.Entry = Header.Entry;
        return Fail(ElfVerdict::Fit);
    }

    // Appends to Line without clearing it. What Detail means depends on the verdict, so each case
    // must print it as CheckKernelFile filled it in: a size, a field value or an address.
    void DescribeElfCheck(const ElfCheckResult &R, Message &Line)
    {
        Line.Add("loader: ");
        switch (R.Verdict)
        {
        case ElfVerdict::Fit:
            Line.Add("kernel file is fit to load");
            break;
        case ElfVerdict::ShorterThanHeader:
            Line.Add("kernel file is shorter than its ELF header (").AddDecimal(R.Detail).Add(" bytes)");
            break;
        case ElfVerdict::BadMagic:
            Line.Add("kernel file is not an ELF file (bad magic)");
            break;
        case ElfVerdict::NotElf64:
            Line.Add("kernel file is not ELF64 (class ").AddDecimal(R.Detail).Add(")");
            break;
        case ElfVerdict::NotLittleEndian:
            Line.Add("kernel file is not little-endian ELF64 (data encoding ").AddDecimal(R.Detail).Add(")");
            break;
        case ElfVerdict::NotX86_64:
            Line.Add("kernel file is not for x86-64 (machine ").AddDecimal(R.Detail).Add(")");
            break;
        case ElfVerdict::NotExecutable:
            Line.Add("kernel file is not an executable (ELF type ").AddDecimal(R.Detail).Add(")");
            break;
        case ElfVerdict::BadProgramHeaderSize:
            // The 56 is sizeof(ProgramHeader), written out as text.
            Line.Add("kernel file has program headers of ").AddDecimal(R.Detail).Add(" bytes, not 56");
            break;
        case ElfVerdict::ShorterThanProgramHeaders:
            Line.Add("kernel file is shorter than its program headers (").AddDecimal(R.Detail).Add(" bytes)");
            break;
        case ElfVerdict::NoLoadSegment:
            Line.Add("kernel file has no PT_LOAD segment");
            break;
        case ElfVerdict::TooManySegments:
            Line.Add("kernel file has more than ").AddDecimal(R.Detail).Add(" PT_LOAD segments");
            break;
        case ElfVerdict::FileSizeAboveMemorySize:
            Line.Add("kernel segment ").AddDecimal(uint64_t(R.Segment)).Add(" holds more file bytes than its memory size");
            break;
        case ElfVerdict::ShorterThanSegment:
            Line.Add("kernel file is shorter than its segment ").AddDecimal(uint64_t(R.Segment)).Add(" claims (").AddDecimal(R.Detail).Add(" bytes)");
            break;
        case ElfVerdict::SegmentBelowKernelSpace:
            // The address in the text repeats KERNEL_LOWEST_ADDRESS, so the two have to change
            // together.
            Line.Add("kernel segment ").AddDecimal(uint64_t(R.Segment)).Add(" at ").AddHex(R.Detail).Add(" lies below 0xffffffff80000000");
            break;
        case ElfVerdict::SegmentWraps:
            Line.Add("kernel segment ").AddDecimal(uint64_t(R.Segment)).Add(" at ").AddHex(R.Detail).Add(" runs past the end of the address space");
            break;
        case ElfVerdict::SegmentsOverlap:
            // OtherSegment was accepted earlier in the table, so the lower index is printed first.
            Line.Add("kernel segments ").AddDecimal(uint64_t(R.OtherSegment)).Add(" and ").AddDecimal(uint64_t(R.Segment)).Add(" overlap");
            break;
        }
    }
}

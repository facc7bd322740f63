/*
 * Checks CheckKernelFile against ELF images made in memory. A FileBuilder starts as a fit kernel,
 * a test or case bends its header, segments or length, and Check turns it into bytes and runs the
 * check on them. Fit files are judged by the KernelLayout they yield, refused ones by their
 * verdict and the exact line DescribeElfCheck writes. Messages name segments by their index in the
 * program header table, so the note header between code and data counts.
 */
#include "CaseNames.hpp"
#include "ElfCheck.hpp"
#include <algorithm>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

using namespace Loader;

namespace
{
    // The lowest address a load segment may have, 2 GiB below the end of the address space. Adding
    // a large size to an address up here can wrap past 2^64, which several cases provoke.
    constexpr uint64_t BASE = 0xffffffff80000000;

    // A fit kernel: code (R+X) at the base, data (RW) on the next page with
    // zero-filled memory after its file bytes, and a note header in between.
    struct FileBuilder
    {
        ElfHeader Header{};
        std::vector<ProgramHeader> Segments;
        // The default is larger than any file built here, so nothing is cut unless a case sets a
        // length.
        uint64_t CutTo = ~0ull;
        uint64_t TableAt = sizeof(ElfHeader); // where the headers are written, whatever the header says

        FileBuilder()
        {
            // The literal is split after \x7f because a hex escape takes every hex digit that
            // follows, and the E of ELF is one. The three bytes after the magic say 64-bit,
            // little-endian and version 1.
            std::memcpy(Header.Ident, "\x7f" "ELF\x02\x01\x01", 7);
            Header.Type = ELF_TYPE_EXECUTABLE;
            Header.Machine = ELF_MACHINE_X86_64;
            Header.Version = 1;
            Header.Entry = BASE + 0x10;
            Header.ProgramHeaderOffset = sizeof(ElfHeader);
            Header.HeaderSize = sizeof(ElfHeader);
            Header.ProgramHeaderEntrySize = sizeof(ProgramHeader);
            // The values are type, flags, file offset, virtual address, physical address, file
            // size, memory size and alignment. Flags 5 is read and execute, 6 is read and write.
            // The data segment ends the image at BASE + 0x1000 + 0x3000 = BASE + 0x4000.
            Segments.push_back({ELF_SEGMENT_LOAD, 5, 0x1000, BASE, BASE, 0x800, 0x800, 0x1000});
            Segments.push_back({4, 4, 0x100, 0, 0, 0x10, 0x10, 4}); // PT_NOTE: ignored
            Segments.push_back({ELF_SEGMENT_LOAD, 6, 0x2000, BASE + 0x1000, BASE + 0x1000, 0x10, 0x3000, 0x1000});
        }

        // Lays out the file from the current fields, so changes must be made before the call. The
        // header count is taken from Segments here, and a count set by a case would be
        // overwritten.
        std::vector<uint8_t> Bytes()
        {
            Header.ProgramHeaderCount = uint16_t(Segments.size());
            // 0x2010 is where the data segment's file bytes end, which makes the default file 8208
            // bytes long. A table placed at 0x2010 makes it grow by 3 * 56 bytes to 8376. The
            // filler is not zero, so headers read from a wrong offset do not look like empty ones.
            std::vector<uint8_t> File(std::max<uint64_t>(0x2010, TableAt + Segments.size() * sizeof(ProgramHeader)), 0xAA);
            std::memcpy(File.data(), &Header, sizeof(Header));
            for (size_t i = 0; i < Segments.size(); i++)
                std::memcpy(File.data() + TableAt + i * sizeof(ProgramHeader), &Segments[i], sizeof(ProgramHeader));
            // Cutting comes last, after everything was written at its full length, and can only
            // shorten the file. A CutTo of 0 gives an empty file.
            if (CutTo < File.size())
                File.resize(CutTo);
            return File;
        }
    };

    // Runs the check on a copy of the file that is gone when this returns, so what a test reads
    // from Layout afterwards must not point into the file.
    ElfCheckResult Check(FileBuilder &B, KernelLayout &Layout)
    {
        std::vector<uint8_t> File = B.Bytes();
        // An odd address: the check must not rely on alignment.
        std::vector<uint8_t> Shifted(File.size() + 1);
        // The vector's own storage is aligned, so one byte further is an odd address. The extra
        // byte also keeps the pointer valid for an empty file, where it is one past the end of a
        // one-byte buffer.
        std::memcpy(Shifted.data() + 1, File.data(), File.size());
        return CheckKernelFile(Shifted.data() + 1, File.size(), Layout);
    }

    TEST(KernelFileCheck, AcceptsAFitKernelAndDescribesItsSegments)
    {
        FileBuilder B;
        KernelLayout Layout;
        ASSERT_EQ(Check(B, Layout).Verdict, ElfVerdict::Fit);
        // Three headers went in, but the note is not a load segment. The data is therefore entry 1
        // of the layout while its HeaderIndex stays 2.
        ASSERT_EQ(Layout.SegmentCount, 2);
        EXPECT_EQ(Layout.Segments[0].VirtualAddress, BASE);
        EXPECT_EQ(Layout.Segments[1].FileOffset, 0x2000u);
        EXPECT_EQ(Layout.Segments[1].FileSize, 0x10u);
        EXPECT_EQ(Layout.Segments[1].MemorySize, 0x3000u);
        EXPECT_EQ(Layout.Segments[1].HeaderIndex, 2);
        EXPECT_EQ(Layout.VirtualBase, BASE);
        EXPECT_EQ(Layout.VirtualEnd, BASE + 0x4000);
        EXPECT_EQ(Layout.Span(), 0x4000u);
        EXPECT_EQ(Layout.Entry, BASE + 0x10);
        EXPECT_TRUE(Layout.IsExecutable(BASE + 0x7ff));
        EXPECT_FALSE(Layout.IsExecutable(BASE + 0x800)); // past the code's memory size
        EXPECT_FALSE(Layout.IsExecutable(BASE + 0x1000)); // data
        EXPECT_FALSE(Layout.IsExecutable(0));
    }

    TEST(KernelFileCheck, SegmentsSharingAPageButNoBytesAreFit)
    {
        FileBuilder B;
        B.Segments[2].VirtualAddress = BASE + 0x800; // right after the code, same page
        KernelLayout Layout;
        EXPECT_EQ(Check(B, Layout).Verdict, ElfVerdict::Fit);
        // The data now ends at BASE + 0x800 + 0x3000 = BASE + 0x3800, and the layout's end is
        // rounded up to the next page.
        EXPECT_EQ(Layout.VirtualEnd, BASE + 0x4000);
    }

    struct FitCase
    {
        const char *Name;
        std::function<void(FileBuilder &)> Shape;
        // The page-aligned range the layout must report after Shape has changed the builder.
        uint64_t VirtualBase, VirtualEnd;
    };

    void PrintTo(const FitCase &C, std::ostream *Out) { *Out << C.Name; }

    class ElfFit : public ::testing::TestWithParam<FitCase>
    {
    };

    // Files right at a limit of the check are still fit.
    TEST_P(ElfFit, AtTheLimit)
    {
        FileBuilder B;
        GetParam().Shape(B);
        KernelLayout Layout;
        ElfCheckResult R = Check(B, Layout);
        // The description is made before the assertion, so that an unexpected refusal prints its
        // reason.
        Message Line;
        DescribeElfCheck(R, Line);
        ASSERT_EQ(R.Verdict, ElfVerdict::Fit) << Line.CString();
        EXPECT_EQ(Layout.SegmentCount, 2);
        EXPECT_EQ(Layout.VirtualBase, GetParam().VirtualBase);
        EXPECT_EQ(Layout.VirtualEnd, GetParam().VirtualEnd);
    }

    // Code of 0x800 bytes at Code, data of DataSize bytes at Data, in
    // header order code first.
    void Place(FileBuilder &B, uint64_t Code, uint64_t Data, uint64_t DataSize)
    {
        // Index 1 is the note and stays as it is. File sizes stay too, so DataSize must be at
        // least the data's 0x10 file bytes, or the file is refused for that instead.
        B.Segments[0].VirtualAddress = Code;
        B.Segments[2].VirtualAddress = Data;
        B.Segments[2].MemorySize = DataSize;
    }

    // Touching segments share an end and a start but no byte: code at BASE + 0x2800 begins just
    // where data of 0x2800 bytes from BASE ends, and its own 0x800 bytes end at BASE + 0x3000. The
    // last two cases end exactly at 0xfffffffffffff000, the highest end accepted. Entry stays at
    // BASE + 0x10 even where the code moves away from it, and the verdict is still Fit.
    INSTANTIATE_TEST_SUITE_P(
        Elf, ElfFit,
        ::testing::Values(
            FitCase{"TableEndsAtFileEnd", [](FileBuilder &B) { B.TableAt = B.Header.ProgramHeaderOffset = 0x2010; },
                    BASE, BASE + 0x4000},
            FitCase{"TouchingLowFirst", [](FileBuilder &B) { Place(B, BASE, BASE + 0x800, 0x3000); }, BASE, BASE + 0x4000},
            // The data's header comes first, the code lies right above it.
            FitCase{"TouchingHighFirst", [](FileBuilder &B) { Place(B, BASE + 0x3000, BASE, 0x3000); }, BASE, BASE + 0x4000},
            FitCase{"TouchingHighFirstMidPage", [](FileBuilder &B) { Place(B, BASE + 0x2800, BASE, 0x2800); }, BASE,
                    BASE + 0x3000},
            FitCase{"EndsAtTheLastPage", [](FileBuilder &B) { B.Segments[2].VirtualAddress = 0xffffffffffffe000; B.Segments[2].MemorySize = 0x1000; },
                    BASE, 0xfffffffffffff000},
            FitCase{"EndsAtTheLastPageOffAPage",
                    [](FileBuilder &B) { B.Segments[2].VirtualAddress = 0xffffffffffffe800; B.Segments[2].MemorySize = 0x800; }, BASE,
                    0xfffffffffffff000}),
        NamedCase());

    TEST(KernelFileCheck, EmptyLoadSegmentsAreSkipped)
    {
        FileBuilder B;
        // Its address would be refused as below kernel space if it had any memory, so the skip has
        // to come before the address check. It must not count as a segment or lower VirtualBase
        // either.
        B.Segments.push_back({ELF_SEGMENT_LOAD, 6, 0, 0x1000, 0x1000, 0, 0, 0x1000}); // low, but empty
        KernelLayout Layout;
        EXPECT_EQ(Check(B, Layout).Verdict, ElfVerdict::Fit);
        EXPECT_EQ(Layout.SegmentCount, 2);
    }

    // One way to spoil the fit kernel, with the verdict and the full message it must lead to.
    struct BadCase
    {
        const char *Name;
        std::function<void(FileBuilder &)> Break;
        ElfVerdict Verdict;
        const char *Line;
    };

    // A failing case shows its name, not its bytes.
    void PrintTo(const BadCase &C, std::ostream *Out) { *Out << C.Name; }

    class ElfRefusal : public ::testing::TestWithParam<BadCase>
    {
    };

    // The message is compared whole, so its numbers are tested too: a segment index, an address or
    // the file's length in bytes.
    TEST_P(ElfRefusal, HasItsOwnLine)
    {
        const BadCase &C = GetParam();
        FileBuilder B;
        C.Break(B);
        KernelLayout Layout;
        ElfCheckResult R = Check(B, Layout);
        EXPECT_EQ(R.Verdict, C.Verdict);
        Message Line;
        DescribeElfCheck(R, Line);
        EXPECT_STREQ(Line.CString(), C.Line);
    }

    // Sums that wrap must not pass as small ones: a table offset of ~0 - 8 plus 168 bytes of
    // headers comes out far below the file size. StartsInLastPage ends at 0xfffffffffffff810,
    // which does not wrap by itself, but rounding that up to a page does. FileAboveMemory also
    // runs past the file's end, so its verdict fixes which check comes first. In Overlap the data
    // starts on the code's last byte, BASE + 0x7ff; one byte higher is fit.
    INSTANTIATE_TEST_SUITE_P(
        Elf, ElfRefusal,
        ::testing::Values(
            BadCase{"Empty", [](FileBuilder &B) { B.CutTo = 0; }, ElfVerdict::ShorterThanHeader,
             "loader: kernel file is shorter than its ELF header (0 bytes)"},
            BadCase{"Only63Bytes", [](FileBuilder &B) { B.CutTo = 63; }, ElfVerdict::ShorterThanHeader,
             "loader: kernel file is shorter than its ELF header (63 bytes)"},
            BadCase{"Magic", [](FileBuilder &B) { B.Header.Ident[3] = 'G'; }, ElfVerdict::BadMagic,
             "loader: kernel file is not an ELF file (bad magic)"},
            BadCase{"Class32", [](FileBuilder &B) { B.Header.Ident[4] = 1; }, ElfVerdict::NotElf64,
             "loader: kernel file is not ELF64 (class 1)"},
            BadCase{"BigEndian", [](FileBuilder &B) { B.Header.Ident[5] = 2; }, ElfVerdict::NotLittleEndian,
             "loader: kernel file is not little-endian ELF64 (data encoding 2)"},
            BadCase{"Aarch64", [](FileBuilder &B) { B.Header.Machine = 183; }, ElfVerdict::NotX86_64,
             "loader: kernel file is not for x86-64 (machine 183)"},
            BadCase{"Relocatable", [](FileBuilder &B) { B.Header.Type = 1; }, ElfVerdict::NotExecutable,
             "loader: kernel file is not an executable (ELF type 1)"},
            BadCase{"Shared", [](FileBuilder &B) { B.Header.Type = 3; }, ElfVerdict::NotExecutable,
             "loader: kernel file is not an executable (ELF type 3)"},
            BadCase{"HeaderSize", [](FileBuilder &B) { B.Header.ProgramHeaderEntrySize = 32; }, ElfVerdict::BadProgramHeaderSize,
             "loader: kernel file has program headers of 32 bytes, not 56"},
            BadCase{"TablePastEnd", [](FileBuilder &B) { B.Header.ProgramHeaderOffset = 0x2000; }, ElfVerdict::ShorterThanProgramHeaders,
             "loader: kernel file is shorter than its program headers (8208 bytes)"},
            BadCase{"TableOffsetWraps", [](FileBuilder &B) { B.Header.ProgramHeaderOffset = ~0ull - 8; }, ElfVerdict::ShorterThanProgramHeaders,
             "loader: kernel file is shorter than its program headers (8208 bytes)"},
            BadCase{"NoHeaders", [](FileBuilder &B) { B.Segments.clear(); }, ElfVerdict::NoLoadSegment,
             "loader: kernel file has no PT_LOAD segment"},
            BadCase{"NoLoad", [](FileBuilder &B) { B.Segments[0].Type = 4; B.Segments[2].Type = 6; }, ElfVerdict::NoLoadSegment,
             "loader: kernel file has no PT_LOAD segment"},
            BadCase{"FileAboveMemory", [](FileBuilder &B) { B.Segments[2].FileSize = 0x3001; }, ElfVerdict::FileSizeAboveMemorySize,
             "loader: kernel segment 2 holds more file bytes than its memory size"},
            BadCase{"SegmentPastEnd", [](FileBuilder &B) { B.CutTo = 0x200f; }, ElfVerdict::ShorterThanSegment,
             "loader: kernel file is shorter than its segment 2 claims (8207 bytes)"},
            BadCase{"SegmentOffsetWraps", [](FileBuilder &B) { B.Segments[2].Offset = ~0ull - 4; }, ElfVerdict::ShorterThanSegment,
             "loader: kernel file is shorter than its segment 2 claims (8208 bytes)"},
            BadCase{"LowSegment", [](FileBuilder &B) { B.Segments[2].VirtualAddress = 0x200000; }, ElfVerdict::SegmentBelowKernelSpace,
             "loader: kernel segment 2 at 0x200000 lies below 0xffffffff80000000"},
            BadCase{"JustBelow", [](FileBuilder &B) { B.Segments[0].VirtualAddress = BASE - 0x1000; }, ElfVerdict::SegmentBelowKernelSpace,
             "loader: kernel segment 0 at 0xffffffff7ffff000 lies below 0xffffffff80000000"},
            BadCase{"Wraps", [](FileBuilder &B) { B.Segments[2].VirtualAddress = 0xfffffffffffff000; }, ElfVerdict::SegmentWraps,
             "loader: kernel segment 2 at 0xfffffffffffff000 runs past the end of the address space"},
            // Starting inside the last page, a segment has no whole page to be loaded into.
            BadCase{"StartsInLastPage", [](FileBuilder &B) { B.Segments[2].VirtualAddress = 0xfffffffffffff800; B.Segments[2].MemorySize = 0x10; },
             ElfVerdict::SegmentWraps, "loader: kernel segment 2 at 0xfffffffffffff800 runs past the end of the address space"},
            BadCase{"LastByte", [](FileBuilder &B) { B.Segments[2].VirtualAddress = 0xffffffffffffffff; }, ElfVerdict::SegmentWraps,
             "loader: kernel segment 2 at 0xffffffffffffffff runs past the end of the address space"},
            BadCase{"Overlap", [](FileBuilder &B) { B.Segments[2].VirtualAddress = BASE + 0x7ff; }, ElfVerdict::SegmentsOverlap,
             "loader: kernel segments 0 and 2 overlap"},
            BadCase{"Inside", [](FileBuilder &B) { B.Segments[0].MemorySize = 0x8000; }, ElfVerdict::SegmentsOverlap,
             "loader: kernel segments 0 and 2 overlap"},
            BadCase{"TooMany", [](FileBuilder &B) {
                 B.Segments.clear();
                 // The loop includes the limit itself and so makes one segment too many. They lie
                 // a page apart with 0x10 bytes each, so no overlap can be the reason for the
                 // refusal.
                 for (uint64_t i = 0; i <= MAX_KERNEL_SEGMENTS; i++)
                     B.Segments.push_back({ELF_SEGMENT_LOAD, 4, 0x1000, BASE + i * 0x1000, 0, 0x10, 0x10, 0x1000});
             }, ElfVerdict::TooManySegments, "loader: kernel file has more than 16 PT_LOAD segments"},
            // The header alone, or a file whose empty table sits at its end:
            // whole headers, but nothing to load.
            BadCase{"HeaderOnly", [](FileBuilder &B) { B.Segments.clear(); B.CutTo = 64; B.Header.ProgramHeaderOffset = 64; },
             ElfVerdict::NoLoadSegment, "loader: kernel file has no PT_LOAD segment"},
            BadCase{"HeaderOnlyTableAtZero", [](FileBuilder &B) { B.Segments.clear(); B.CutTo = 64; B.Header.ProgramHeaderOffset = 0; },
             ElfVerdict::NoLoadSegment, "loader: kernel file has no PT_LOAD segment"},
            BadCase{"NoHeadersTableAtEnd", [](FileBuilder &B) { B.Segments.clear(); B.Header.ProgramHeaderOffset = 0x2010; },
             ElfVerdict::NoLoadSegment, "loader: kernel file has no PT_LOAD segment"},
            // The line names the encoding byte, not the class byte next to it.
            BadCase{"EncodingNone", [](FileBuilder &B) { B.Header.Ident[5] = 0; }, ElfVerdict::NotLittleEndian,
             "loader: kernel file is not little-endian ELF64 (data encoding 0)"},
            BadCase{"EncodingUnknown", [](FileBuilder &B) { B.Header.Ident[5] = 7; }, ElfVerdict::NotLittleEndian,
             "loader: kernel file is not little-endian ELF64 (data encoding 7)"},
            BadCase{"TableOneBytePastEnd", [](FileBuilder &B) { B.TableAt = B.Header.ProgramHeaderOffset = 0x2010; B.CutTo = 0x2010 + 3 * 56 - 1; },
             ElfVerdict::ShorterThanProgramHeaders, "loader: kernel file is shorter than its program headers (8375 bytes)"},
            BadCase{"EndsPastLastPage", [](FileBuilder &B) { B.Segments[2].VirtualAddress = 0xffffffffffffe000; B.Segments[2].MemorySize = 0x1001; },
             ElfVerdict::SegmentWraps, "loader: kernel segment 2 at 0xffffffffffffe000 runs past the end of the address space"}),
        NamedCase());

    // The other side of the TooMany case: the same layout with exactly the limit of segments must
    // pass.
    TEST(KernelFileCheck, SixteenSegmentsAreStillFit)
    {
        FileBuilder B;
        B.Segments.clear();
        for (uint64_t i = 0; i < MAX_KERNEL_SEGMENTS; i++)
            B.Segments.push_back({ELF_SEGMENT_LOAD, 5, 0x1000, BASE + i * 0x1000, 0, 0x10, 0x10, 0x1000});
        KernelLayout Layout;
        EXPECT_EQ(Check(B, Layout).Verdict, ElfVerdict::Fit);
        EXPECT_EQ(Layout.SegmentCount, MAX_KERNEL_SEGMENTS);
    }
}

#pragma once
// Checks a kernel file before anything is loaded and describes its loadable
// segments. Every way a file can be unfit has its own verdict and its own
// refusal line.
#include "Elf.hpp"
#include "Text.hpp"

namespace Loader
{
    constexpr uint64_t KERNEL_LOWEST_ADDRESS = 0xffffffff80000000;
    constexpr int MAX_KERNEL_SEGMENTS = 16;

    enum class ElfVerdict
    {
        Fit,
        ShorterThanHeader,
        BadMagic,
        NotElf64,
        NotLittleEndian,
        NotX86_64,
        NotExecutable,
        BadProgramHeaderSize,
        ShorterThanProgramHeaders,
        NoLoadSegment,
        TooManySegments,
        FileSizeAboveMemorySize,
        ShorterThanSegment,
        SegmentBelowKernelSpace,
        SegmentWraps,
        SegmentsOverlap,
    };

    struct KernelSegment
    {
        uint64_t VirtualAddress;
        uint64_t MemorySize;
        uint64_t FileOffset;
        uint64_t FileSize;
        uint32_t Flags;
        int HeaderIndex; // among the program headers
    };

    struct KernelLayout
    {
        KernelSegment Segments[MAX_KERNEL_SEGMENTS];
        int SegmentCount;
        uint64_t VirtualBase; // lowest segment address, page-aligned down
        uint64_t VirtualEnd;  // highest segment end, page-aligned up
        uint64_t Entry;       // the ELF entry

        uint64_t Span() const { return VirtualEnd - VirtualBase; }
        // True when Address lies in an executable segment.
        bool IsExecutable(uint64_t Address) const;
    };

    struct ElfCheckResult
    {
        ElfVerdict Verdict;
        uint64_t Detail;       // the offending value (a class, a type, a size...)
        int Segment;           // the offending program header's index, or -1
        int OtherSegment;      // the second segment of an overlap
    };

    ElfCheckResult CheckKernelFile(const uint8_t *File, uint64_t Size, KernelLayout &Layout);

    // The refusal line for a verdict other than Fit, starting "loader: ".
    void DescribeElfCheck(const ElfCheckResult &Result, Message &Line);
}

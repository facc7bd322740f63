#pragma once
// Shared by the report sections: classifying addresses, and the sections.
#include <Report.hpp>
#include <stdint.h>

namespace Probe
{
    constexpr uint64_t DirectMapBase = 0xffff800000000000;
    constexpr uint64_t DirectMapSpan = 1ull << 46;
    constexpr uint64_t KernelBase = 0xffffffff80000000;
    constexpr uint64_t FourGiB = 1ull << 32;
    constexpr uint64_t Page = 0x1000;

    // "null", "physical" (lower half), "hhdm", "kernel" or "other".
    const char *Where(uint64_t Address);
    // The memory-map type of a physical address, or "none".
    void PutMemType(uint64_t Physical);
    // The memory-map type behind a virtual address (through the page tables).
    void PutMemTypeOfVirtual(uint64_t Virtual);
    // One line Key.memtype=..., the type behind a virtual address.
    void PutBacking(const char *Key, uint64_t Virtual);
    // Key=text (bounded, escaped), Key.length=N, Key.where=...
    void ReportString(const char *Key, const char *Text);

    void ReportPresence();
    void ReportCpu();
    void ReportGdt();
    void ReportEntry();
    void ReportMappings();
    void ReportKernelImage();
    void ReportResponses();
    void ReportPageTablePages();
}

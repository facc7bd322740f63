// The probe's run: everything is reported in a fixed order, so expectation
// files can match it line by line, and it ends with "probe=done".
#include <Cpu.hpp>
#include <Entry.hpp>
#include <Exceptions.hpp>
#include <Memmap.hpp>
#include <PageTables.hpp>
#include <Probe.hpp>
#include <Requests.hpp>

extern "C" [[noreturn]] void probe_main()
{
#ifdef PROBE_BASE_REVISION
    // As found at entry, before anything could write it.
    uint64_t ThirdWord = BaseRevisionTag[2];
#endif
    Report::Init();
    InstallExceptionHandlers();
    Report::Line("probe=start");

    uint64_t DirectMap = Probe::DirectMapBase;
    if (limine_hhdm_response *H = HhdmRequest.response)
        DirectMap = H->offset;
    bool Nx = (Cpu::ReadMsr(Cpu::EferMsr) >> 11) & 1;
    PageTables::Init(DirectMap, Nx);
    Memmap::Init(MemmapRequest.response);

    Probe::ReportPresence();
    Probe::ReportEntry();
    Probe::ReportCpu();
    Probe::ReportGdt();
    Probe::ReportMappings();
    Probe::ReportKernelImage();
    Probe::ReportResponses();
    Probe::ReportPageTablePages();
#ifdef PROBE_BASE_REVISION
    Report::Line("base_revision.third_word=", Report::Hex{ThirdWord});
#endif
    Report::Line("probe=done");
    Cpu::HaltForever();
}

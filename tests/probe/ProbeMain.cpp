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
    Report::Line("probe=done");
    Cpu::HaltForever();
}

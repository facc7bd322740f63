// arch/amd64/Exceptions.cpp with the host tests' hook on its re-entry flags:
// a host test sees a report end in the fake halt, and the next one must not
// be taken for a fault inside it. Only the host build has the hook.
#include <arch/amd64/Exceptions.cpp>

void ResetExceptionReportForTesting()
{
    Reporting = nullptr;
    InFallback = false;
    Reported = false;
}

// lib/liballoc_1_1.cpp with the host tests' hooks on its private state. Only
// the host build has them: in the kernel nothing may forget the allocator's
// runs. Included through the include path so that __FILE__ reads as in the
// kernel.
#include <liballoc_1_1.cpp>

namespace Liballoc
{
    Statistics ReadStatistics()
    {
        KitLock Lock;
        return {Kit.SystemBytes, Kit.InUseBytes, Kit.Warnings, Kit.Errors, Kit.PossibleOverruns, Kit.RunCount};
    }

    void ResetForTesting()
    {
        KitLock Lock;
        Kit = KitState{};
    }
}

// The kernel's stacks by name, and which one a guard-page address belongs to.
#include <stacks.hpp>

namespace
{
    constexpr const char *Names[] = {"start-up stack", "entry stack", "double-fault stack", "NMI stack",
                                     "machine-check stack", "stack-fault stack"};
    static_assert(sizeof(Names) / sizeof(Names[0]) == KernelStackCount);
}

const char *KernelStackName(KernelStackId Id)
{
    return static_cast<size_t>(Id) < KernelStackCount ? Names[static_cast<size_t>(Id)] : "unknown stack";
}

bool FindGuardedStack(uint64_t Address, KernelStackId &Stack)
{
    for (size_t i = 0; i < KernelStackCount; i++)
    {
        const StackBounds Bounds = KernelStackBounds(static_cast<KernelStackId>(i));
        if (Address >= Bounds.Guard && Address < Bounds.Bottom)
        {
            Stack = static_cast<KernelStackId>(i);
            return true;
        }
    }
    return false;
}

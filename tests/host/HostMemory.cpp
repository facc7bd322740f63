// core/Memory/Memory.cpp with the host tests' hooks on its private back-end
// choice. Only the host build has them: the kernel image carries no way to
// change the back-end after start-up. Included through the include path so
// that __FILE__ reads as in the kernel.
#include <core/Memory/Memory.cpp>

MemoryAllocatorType HeapAllocatorTypeForTesting() { return AllocatorType; }
void SetHeapAllocatorTypeForTesting(MemoryAllocatorType Type) { AllocatorType = Type; }

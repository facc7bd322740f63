// The global allocation operators: the heap front end, unchanged. None
// throws and none checks its argument; a null block reaches the caller.
#include <memory.hpp>

void *operator new(size_t Size) { return HeapMalloc(Size); }

void *operator new[](size_t Size) { return HeapMalloc(Size); }

void operator delete(void *Pointer) noexcept { HeapFree(Pointer); }

void operator delete[](void *Pointer) noexcept { HeapFree(Pointer); }

// The heap finds a block's extent itself; the size is not needed.
void operator delete(void *Pointer, size_t) noexcept { HeapFree(Pointer); }

void operator delete[](void *Pointer, size_t) noexcept { HeapFree(Pointer); }

// The process's array operators: the C library's heap, or null once a test
// says the heap has run out. Not noexcept, like the kernel's.
#include <cstdlib>
#include <new>

#include <types.hpp>

bool HeapExhausted = false;

void *operator new[](size_t Size)
{
    if (HeapExhausted)
        return nullptr;
    void *Block = std::malloc(Size ? Size : 1);
    if (Block == nullptr)
        std::abort();
    return Block;
}

void operator delete[](void *Block) noexcept { std::free(Block); }
void operator delete[](void *Block, size_t) noexcept { std::free(Block); }

// The vector's array-length failure; no test here asks for such a length.
EXTERNC void host___cxa_throw_bad_array_new_length() { std::abort(); }

#pragma once
// Our liballoc-compatible allocator: the kernel heap's third back-end. Its
// entry points carry the k prefix so they never take the C library's names.
#include <types.hpp>

// Hooks the host provides (lib/liballocimpl).
EXTERNC int liballoc_lock();
EXTERNC int liballoc_unlock();
EXTERNC void *liballoc_alloc(size_t Pages);
EXTERNC int liballoc_free(void *Address, size_t Pages);

// Entry points of the allocator (lib/liballoc_1_1).
EXTERNC void *kliballoc_malloc(size_t Size);
EXTERNC void kliballoc_free(void *Block);
EXTERNC void *kliballoc_calloc(size_t Count, size_t Size);
EXTERNC void *kliballoc_realloc(void *Block, size_t Size);

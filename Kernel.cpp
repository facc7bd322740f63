// The kernel proper: memory management, the kernel's own copy of the boot
// record, the memory self-test, then a halt for good.
#include <kernel.hpp>

#include <cpu.hpp>
#include <debug.hpp>
#include <memory.hpp>
#include <string.hpp>

BootInfo *bInfo = nullptr;

EXTERNC int putchar(int c) { return c; }

// An object with nothing in it, so the New/Delete test creates and destroys
// real objects through the object operators.
class test_mem_new_delete
{
public:
    test_mem_new_delete();
    ~test_mem_new_delete();
};

test_mem_new_delete::test_mem_new_delete() {}

test_mem_new_delete::~test_mem_new_delete() {}

// A check stops the kernel where it failed: the rest of the run would only
// pile more damage on the allocator that broke. Two null probes compare
// equal, yet no probe was had: a failure of its own. One null probe differs
// from the other address and is reported as any mismatch.
#define MEM_TEST_CHECK(Expected, Actual)                                                                            \
    do                                                                                                              \
    {                                                                                                               \
        if ((Expected) == 0 && (Actual) == 0)                                                                       \
        {                                                                                                           \
            KLog(DebugLevelError, "%s:%d: test failed: null probe", __FILE__, __LINE__);                            \
            CPU::HaltForever();                                                                                     \
        }                                                                                                           \
        if ((Expected) != (Actual))                                                                                 \
        {                                                                                                           \
            KLog(DebugLevelError, "%s:%d: test failed: %#lx != %#lx (EXPECTED != ACTUAL)", __FILE__, __LINE__,        \
                 static_cast<unsigned long>(Expected), static_cast<unsigned long>(Actual));                         \
            CPU::HaltForever();                                                                                     \
        }                                                                                                           \
    } while (0)

namespace
{
    inline unsigned long AddressOf(const void *Pointer) { return reinterpret_cast<unsigned long>(Pointer); }

    // Hides a churn block from the optimiser. A new whose pointer goes
    // nowhere else is paired with its delete and both are removed, and the
    // operators under test would never run.
    template <typename T> inline T *Escape(T *Pointer)
    {
        asm volatile("" : "+r"(Pointer) : : "memory");
        return Pointer;
    }

    // Takes the heap probe and gives it back at once; only its address counts.
    unsigned long HeapProbe()
    {
        void *Probe = HeapMalloc(4096);
        HeapFree(Probe);
        return AddressOf(Probe);
    }
}

// Every test expects a probe allocation to land where it did before a long
// run of allocations that were each freed at once: a leak, a free that loses
// memory or an allocator that wanders shows up as a different address.
void do_mem_test()
{
    void *tmpAlloc1 = HeapMalloc(176);
    void *tmpAlloc2 = HeapMalloc(511);
    void *tmpAlloc3 = HeapMalloc(1027);
    void *tmpAlloc4 = HeapMalloc(1569);

    for (int repeat = 0; repeat < 16; repeat++)
    {
        KLog(DebugLevelTrace, "---------------[TEST %d]---------------", repeat);
        unsigned long First = 0, Second = 0;

        KLog(DebugLevelTrace, "Single Page Request Test");
        {
            void *Page = KernelAllocator.RequestPage();
            KernelAllocator.FreePage(Page);
            First = AddressOf(Page);
            for (int i = 0; i < 1024; i++)
                KernelAllocator.FreePage(KernelAllocator.RequestPage());
            Page = KernelAllocator.RequestPage();
            KernelAllocator.FreePage(Page);
            Second = AddressOf(Page);
        }
        KLog(DebugLevelTrace, " Result:\t\t1-[%#lx]; 2-[%#lx]", First, Second);
        MEM_TEST_CHECK(First, Second);

        KLog(DebugLevelTrace, "Multiple Page Request Test");
        {
            void *Pages = KernelAllocator.RequestPages(10);
            KernelAllocator.FreePages(Pages, 10);
            First = AddressOf(Pages);
            for (int i = 0; i < 1024; i++)
                KernelAllocator.FreePages(KernelAllocator.RequestPages(20), 20);
            Pages = KernelAllocator.RequestPages(10);
            KernelAllocator.FreePages(Pages, 10);
            Second = AddressOf(Pages);
        }
        KLog(DebugLevelTrace, " Result:\t\t1-[%#lx]; 2-[%#lx]", First, Second);
        MEM_TEST_CHECK(First, Second);

        KLog(DebugLevelTrace, "Multiple Fixed Malloc Test");
        First = HeapProbe();
        for (int i = 0; i < 1024; i++)
            HeapFree(HeapMalloc(65536));
        Second = HeapProbe();
        KLog(DebugLevelTrace, " Result:\t\t1-[%#lx]; 2-[%#lx]", First, Second);
        MEM_TEST_CHECK(First, Second);

        KLog(DebugLevelTrace, "Multiple Dynamic Malloc Test");
        First = HeapProbe();
        for (int i = 0; i < 1024; i++)
            HeapFree(HeapMalloc(i));
        Second = HeapProbe();
        KLog(DebugLevelTrace, " Result:\t1-[%#lx]; 2-[%#lx]", First, Second);
        MEM_TEST_CHECK(First, Second);

        KLog(DebugLevelTrace, "New/Delete Test");
        First = HeapProbe();
        for (int i = 0; i < 1024; i++)
        {
            test_mem_new_delete *Object = Escape(new test_mem_new_delete());
            if (Object != nullptr)
                delete Object;
        }
        Second = HeapProbe();
        KLog(DebugLevelTrace, " Result:               \t1-[%#lx]; 2-[%#lx]", First, Second);
        MEM_TEST_CHECK(First, Second);

        KLog(DebugLevelTrace, "New/Delete Fixed Array Test");
        First = HeapProbe();
        for (int i = 0; i < 1024; i++)
        {
            char *Array = Escape(new char[128]);
            if (Array != nullptr)
                delete[] Array;
        }
        Second = HeapProbe();
        KLog(DebugLevelTrace, " Result:    \t1-[%#lx]; 2-[%#lx]", First, Second);
        MEM_TEST_CHECK(First, Second);

        KLog(DebugLevelTrace, "New/Delete Dynamic Array Test");
        First = HeapProbe();
        for (int i = 1; i < 1024; i++)
        {
            char *Array = Escape(new char[i]);
            if (Array != nullptr)
                delete[] Array;
        }
        Second = HeapProbe();
        KLog(DebugLevelTrace, " Result:\t1-[%#lx]; 2-[%#lx]", First, Second);
        MEM_TEST_CHECK(First, Second);
    }

    HeapFree(tmpAlloc1);
    HeapFree(tmpAlloc2);
    HeapFree(tmpAlloc3);
    HeapFree(tmpAlloc4);
}

EXTERNC [[noreturn]] void kernel_entry(BootInfo *Info)
{
    InitializeMemoryManagement(Info);
    KLog(DebugLevelTrace, "Hello, World!");
    // Four pages hold the whole record; the kernel's table maps physical
    // memory at its own address, so the page address is the pointer.
    static_assert(sizeof(BootInfo) <= 4 * PAGE_SIZE);
    bInfo = static_cast<BootInfo *>(KernelAllocator.RequestPages(4));
    memcpy(bInfo, Info, sizeof(BootInfo));
    KLog(DebugLevelDebug, "BootInfo structure is at %p", static_cast<void *>(bInfo));
    do_mem_test();
    CPU::HaltForever();
}

EXTERNC [[noreturn]] void kernel_aarch64_entry(uint64_t dtb_ptr32, uint64_t x1, uint64_t x2, uint64_t x3)
{
    (void)dtb_ptr32;
    (void)x1;
    (void)x2;
    (void)x3;
    KLog(DebugLevelTrace, "Hello, World!");
    CPU::HaltForever();
}

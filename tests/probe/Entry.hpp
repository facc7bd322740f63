#pragma once
// What the CPU held when the loader jumped in, saved by the entry stubs
// before any compiled code could change it.
#include <stddef.h>
#include <stdint.h>

enum class EntryPath : uint64_t
{
    Request = 1, // the entry-point request's `entry`
    Elf = 2      // the image's ELF entry
};

struct EntryState
{
    // rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp, r8 ... r15
    uint64_t Registers[16];
    uint64_t Flags;
    uint64_t WordAtRsp; // the return address the loader pushed
    EntryPath Path;
};
// The stubs store by these offsets.
static_assert(offsetof(EntryState, Registers) == 0);
static_assert(offsetof(EntryState, Flags) == 128);
static_assert(offsetof(EntryState, WordAtRsp) == 136);
static_assert(offsetof(EntryState, Path) == 144);

extern "C" EntryState probe_entry_state;
extern "C" void probe_request_entry();

// Calls Function(A0, A1, A2) with marked callee-saved registers and returns
// what it failed to preserve: bits 0-5 rbx, rbp, r12-r15; bit 6 rsp; bit 7 DF
// left set.
extern "C" uint64_t probe_checked_call(uint64_t Function, uint64_t A0, uint64_t A1, uint64_t A2);
constexpr const char *CheckedCallBitNames[8] = {"rbx", "rbp", "r12", "r13", "r14", "r15", "rsp", "DF"};

extern "C" [[noreturn]] void probe_main();

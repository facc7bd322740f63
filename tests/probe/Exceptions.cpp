// A CPU exception while probing (a bad pointer from the loader, say) would
// otherwise triple-fault and take the transcript's explanation with it; this
// table turns it into one report line and a halt.
#include <Cpu.hpp>
#include <Exceptions.hpp>
#include <Report.hpp>

namespace
{
    struct __attribute__((packed)) Gate
    {
        uint16_t OffsetLow;
        uint16_t Selector;
        uint8_t Ist;
        uint8_t Attributes;
        uint16_t OffsetMiddle;
        uint32_t OffsetHigh;
        uint32_t Reserved;
    };
    static_assert(sizeof(Gate) == 16);
    static_assert(__builtin_offsetof(Gate, Attributes) == 5 && __builtin_offsetof(Gate, OffsetHigh) == 8);

    constexpr uint8_t PresentInterruptGate = 0x8E;
    constexpr int Vectors = 32;
    constexpr uint64_t StubSize = 16;

    Gate Table[Vectors] __attribute__((aligned(16)));

    // Pushed by a stub and by the CPU, lowest address first.
    struct Frame
    {
        uint64_t Vector, ErrorCode, Rip, Cs, Flags, Rsp, Ss;
    };
}

extern "C" char probe_exception_stubs[];

// One 16-byte stub per vector; those the CPU gives no error code push a 0
// so every frame looks the same.
asm(R"(
    .text
    .balign 16
    .global probe_exception_stubs
probe_exception_stubs:
    .set vector, 0
    .rept 32
    .balign 16
    .if (vector == 8) || ((vector >= 10) && (vector <= 14)) || (vector == 17) || (vector == 21) || (vector == 29) || (vector == 30)
    .else
    pushq $0
    .endif
    pushq $vector
    jmp probe_exception_common
    .set vector, vector + 1
    .endr
probe_exception_common:
    mov %rsp, %rdi
    and $-16, %rsp
    call probe_exception
1:  cli
    hlt
    jmp 1b
)");

extern "C" [[noreturn]] void probe_exception(const Frame *F)
{
    Report::Line("probe.exception=", Report::Dec{F->Vector}, " error=", Report::Hex{F->ErrorCode},
                 " rip=", Report::Hex{F->Rip}, " cr2=", Report::Hex{Cpu::Cr2()});
    Report::Line("probe=crashed");
    Cpu::HaltForever();
}

void InstallExceptionHandlers()
{
    uint16_t Code = Cpu::Selector(Cpu::Segment::CS);
    for (int Vector = 0; Vector < Vectors; Vector++)
    {
        uint64_t Stub = reinterpret_cast<uint64_t>(probe_exception_stubs) + Vector * StubSize;
        Table[Vector] = Gate{static_cast<uint16_t>(Stub), Code, 0, PresentInterruptGate,
                             static_cast<uint16_t>(Stub >> 16), static_cast<uint32_t>(Stub >> 32), 0};
    }
    Cpu::TableRegister Idt{sizeof(Table) - 1, reinterpret_cast<uint64_t>(Table)};
    Cpu::LoadIdt(Idt);
}

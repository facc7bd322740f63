/*
 * Writes one CPU exception to the log, going from what the CPU handed over to what must be read
 * from memory: the headline with the decoded error code, CR2, the registers, and the backtrace
 * last, so the registers are out before the interrupted stack is touched. The decoders for the
 * error codes append words through a PartList into a caller's buffer. Where turns an address into
 * a name in a buffer of its own, so the log lines need no shared state.
 */
#include "ExceptionReport.hpp"

#include <debug.hpp>
#include <printf.hpp>
#include <stacks.hpp>

#include "Backtrace.hpp"

namespace
{
    struct VectorInfo
    {
        const char *Mnemonic;
        const char *Name;
    };

    constexpr VectorInfo Reserved = {"#--", "reserved"};
    constexpr VectorInfo Vectors[32] = {
        {"#DE", "divide error"},
        {"#DB", "debug"},
        {"NMI", "non-maskable interrupt"},
        {"#BP", "breakpoint"},
        {"#OF", "overflow"},
        {"#BR", "bound range exceeded"},
        {"#UD", "invalid opcode"},
        {"#NM", "device not available"},
        {"#DF", "double fault"},
        {"#CSO", "coprocessor segment overrun"},
        {"#TS", "invalid TSS"},
        {"#NP", "segment not present"},
        {"#SS", "stack-segment fault"},
        {"#GP", "general protection"},
        {"#PF", "page fault"},
        Reserved,
        {"#MF", "x87 floating-point error"},
        {"#AC", "alignment check"},
        {"#MC", "machine check"},
        {"#XM", "SIMD floating-point"},
        {"#VE", "virtualization exception"},
        {"#CP", "control protection"},
        Reserved,
        Reserved,
        Reserved,
        Reserved,
        Reserved,
        Reserved,
        {"#HV", "hypervisor injection"},
        {"#VC", "VMM communication"},
        {"#SX", "security exception"},
        Reserved,
    };

    // A vector past the table reads as reserved, so no value can index beyond the 32 entries.
    const VectorInfo &InfoFor(uint64_t Vector) { return Vector < 32 ? Vectors[Vector] : Reserved; }

    // Joins parts with ", " into a caller's buffer, never past its end.
    class PartList
    {
        char *Text;
        // Length stays below Size once anything is written, so Text + Length is inside the buffer;
        // with Size 0 nothing is ever written.
        size_t Size, Length = 0;

    public:
        PartList(char *Text, size_t Size) : Text(Text), Size(Size)
        {
            if (Size)
                Text[0] = '\0';
        }
        // Format takes at most the one Value, as an unsigned long; plain words ignore it.
        void Add(const char *Format, uint64_t Value = 0) __attribute__((format(printf, 2, 0)))
        {
            if (Length + 1 >= Size)
                return;
            if (Length)
                Length += snprintf_(Text + Length, Size - Length, ", ");
            // The separator may have used up the room. With Size 8 and Length 6 it brings Length
            // to 8, and Size - Length must not be used for another write.
            if (Length + 1 < Size)
                Length += snprintf_(Text + Length, Size - Length, Format, static_cast<unsigned long>(Value));
            // snprintf_ returns the length the whole text would have had, not what fitted. "not
            // present" into 8 bytes returns 11; Length is pulled back to 7, the terminator's
            // place, and later calls return at once.
            if (Length >= Size)
                Length = Size - 1;
        }
    };

    void DescribePageFault(uint64_t Code, PartList &Parts)
    {
        // The low three bits give a word whether set or clear, the others only when set: 0x6 reads
        // "not present, write, user".
        Parts.Add(Code & 0x1 ? "present" : "not present");
        Parts.Add(Code & 0x2 ? "write" : "read");
        Parts.Add(Code & 0x4 ? "user" : "supervisor");
        if (Code & 0x8)
            Parts.Add("reserved bit");
        if (Code & 0x10)
            Parts.Add("instruction fetch");
        if (Code & 0x20)
            Parts.Add("protection key");
        if (Code & 0x40)
            Parts.Add("shadow stack");
        if (Code & 0x8000)
            Parts.Add("SGX");
    }

    // #TS, #NP, #SS and #GP name the selector or gate that caused them; a
    // zero code names none.
    void DescribeSelector(uint64_t Code, PartList &Parts)
    {
        if ((Code & 0xFFFF) == 0)
            return;
        // The low three bits are flags and the index lies above them. 0x72 has bit 1 set and index
        // 14, so it reads "IDT vector 14"; 0x38 has no flag set and reads "GDT selector 0x38".
        const uint64_t Index = (Code >> 3) & 0x1FFF;
        // The IDT bit is tested first: the bit that tells LDT from GDT means nothing when it is
        // set.
        if (Code & 0x2)
            Parts.Add("IDT vector %lu", Index);
        else if (Code & 0x4)
            Parts.Add("LDT selector %#lx", Index << 3 | 0x4);
        else
            Parts.Add("GDT selector %#lx", Index << 3);
        if (Code & 0x1)
            Parts.Add("external event");
    }

    void DescribeControlProtection(uint64_t Code, PartList &Parts)
    {
        static const char *const Kinds[] = {nullptr, "near return", "far return or IRET", "ENDBRANCH", "RSTORSSP",
                                            "SETSSBSY"};
        const uint64_t Kind = Code & 0x7FFF;
        // Kind 0 and kinds past the table add no word; the raw code is still in the report's first
        // line.
        if (Kind < sizeof(Kinds) / sizeof(Kinds[0]) && Kinds[Kind])
            Parts.Add(Kinds[Kind]);
        if (Code & 0x8000)
            Parts.Add("in an enclave");
    }

    // "<name+0x12>", or "<unknown>" outside every function of the table.
    class Where
    {
        char Text[160];
        bool InFunction;

    public:
        Where(const SymbolTable &Symbols, uint64_t Address, uint64_t LookupAddress)
        {
            const SymbolTable::Match M = Symbols.Find(LookupAddress);
            InFunction = M.Name != nullptr;
            // The lookup may use a nearby address, but the offset shown is that of Address itself.
            // For a function at 0x1000 and a return address of 0x1005, the lookup at 0x1004 finds
            // offset 4, and the difference of 1 makes it +0x5.
            if (M.Name)
                snprintf_(Text, sizeof(Text), "<%s+0x%lx>", M.Name,
                          static_cast<unsigned long>(M.Offset + (Address - LookupAddress)));
            else
                snprintf_(Text, sizeof(Text), "<unknown>");
        }
        // The text lives in the object, so the pointer is good only as long as the Where is; a
        // temporary lasts to the end of its KLog statement.
        const char *operator*() const { return Text; }
        bool Known() const { return InFunction; }
    };

    // A return address is named at the call it returns from.
    Where Caller(const SymbolTable &Symbols, uint64_t ReturnAddress)
    {
        // When a call is a function's last instruction, the return address is already the start of
        // what follows, and would be named wrongly. One byte back is still inside the call.
        return Where(Symbols, ReturnAddress, ReturnAddress - 1);
    }

    // The formats use %lu and %lx, which need an unsigned long whatever type uint64_t is.
    inline unsigned long U(uint64_t Value) { return static_cast<unsigned long>(Value); }
}

const char *ExceptionMnemonic(uint64_t Vector) { return InfoFor(Vector).Mnemonic; }
const char *ExceptionName(uint64_t Vector) { return InfoFor(Vector).Name; }
bool HasErrorCode(uint64_t Vector)
{
    for (uint8_t WithCode : CPU::ErrorCodeVectors)
        if (Vector == WithCode)
            return true;
    return false;
}

void DescribeErrorCode(uint64_t Vector, uint64_t Code, char *Text, size_t Size)
{
    // The constructor empties Text, so a vector without a case below leaves an empty string.
    PartList Parts(Text, Size);
    switch (Vector)
    {
    case 10:
    case 11:
    case 12:
    case 13:
        DescribeSelector(Code, Parts);
        break;
    case 14:
        DescribePageFault(Code, Parts);
        break;
    case 21:
        DescribeControlProtection(Code, Parts);
        break;
    default:
        break;
    }
}

void WriteExceptionReport(const CPU::ExceptionFrame &F, const ControlRegisters &Control, const SymbolTable &Symbols,
                          const PagePresence &Memory)
{
    const Where At(Symbols, F.Rip, F.Rip);
    if (!HasErrorCode(F.Vector))
        KLog(DebugLevelError, "CPU exception %lu %s (%s) at 0x%016lx %s", U(F.Vector), ExceptionMnemonic(F.Vector),
             ExceptionName(F.Vector), U(F.Rip), *At);
    else
    {
        // Room for the longest page fault text: all eight parts at once take 98 characters.
        char Decoded[128];
        DescribeErrorCode(F.Vector, F.ErrorCode, Decoded, sizeof(Decoded));
        KLog(DebugLevelError, "CPU exception %lu %s (%s) at 0x%016lx %s, error code 0x%lx%s%s%s", U(F.Vector),
             ExceptionMnemonic(F.Vector), ExceptionName(F.Vector), U(F.Rip), *At, U(F.ErrorCode),
             Decoded[0] ? " (" : "", Decoded, Decoded[0] ? ")" : "");
    }
    KLog(DebugLevelError, "CR2 0x%016lx", U(Control.Cr2));
    // CR2 is a page fault's; a double fault keeps the one of the page fault
    // that could not be delivered on the stack it ran off.
    KernelStackId Overflowed;
    if ((F.Vector == 14 || F.Vector == 8) && FindGuardedStack(Control.Cr2, Overflowed))
        KLog(DebugLevelError, "stack overflow: guard page of the %s", KernelStackName(Overflowed));
    KLog(DebugLevelError, "RAX 0x%016lx RBX 0x%016lx RCX 0x%016lx RDX 0x%016lx", U(F.Rax), U(F.Rbx), U(F.Rcx), U(F.Rdx));
    KLog(DebugLevelError, "RSI 0x%016lx RDI 0x%016lx RBP 0x%016lx RSP 0x%016lx", U(F.Rsi), U(F.Rdi), U(F.Rbp), U(F.Rsp));
    KLog(DebugLevelError, "R8  0x%016lx R9  0x%016lx R10 0x%016lx R11 0x%016lx", U(F.R8), U(F.R9), U(F.R10), U(F.R11));
    KLog(DebugLevelError, "R12 0x%016lx R13 0x%016lx R14 0x%016lx R15 0x%016lx", U(F.R12), U(F.R13), U(F.R14), U(F.R15));
    KLog(DebugLevelError, "RSP 0x%016lx RFLAGS 0x%016lx CS %#lx SS %#lx CR0 0x%016lx CR3 0x%016lx CR4 0x%016lx", U(F.Rsp),
         U(F.Rflags), U(F.Cs), U(F.Ss), U(Control.Cr0), U(Control.Cr3), U(Control.Cr4));

    // Each frame goes out as it is found: whatever stops the walk, even a
    // fault, the frames before it are kept.
    KLog(DebugLevelError, "Backtrace:");
    KLog(DebugLevelError, "  0x%016lx %s", U(F.Rip), *At);
    // Counts the addresses listed, the faulting one included, against BacktraceDepth.
    size_t Shown = 1;
    // Outside every function (a call through a null pointer, say) the
    // caller's frame is not yet built, and only the call's return address
    // at RSP names it. A call leaves RSP aligned.
    if (!At.Known() && F.Rsp % sizeof(uint64_t) == 0 && Memory.Holds(F.Rsp, sizeof(uint64_t)))
    {
        // Read only after the checks above: RSP may be wild, and a fault here would cut the report
        // short.
        const uint64_t ReturnAddress = *reinterpret_cast<const uint64_t *>(F.Rsp);
        const Where From = Caller(Symbols, ReturnAddress);
        // The word at RSP may be plain data; unless it falls in a known function it is left out.
        if (From.Known())
        {
            KLog(DebugLevelError, "  0x%016lx %s (return address at RSP)", U(ReturnAddress), *From);
            Shown++;
        }
    }
    FrameWalk Walk(F.Rbp, Symbols, Memory);
    uint64_t ReturnAddress;
    while (Walk.Next(ReturnAddress))
    {
        // Tested after Next has found another frame, so a chain of exactly 16 addresses ends
        // without the cut line.
        if (Shown == BacktraceDepth)
        {
            KLog(DebugLevelError, "  (backtrace cut at %lu frames)", U(BacktraceDepth));
            return;
        }
        KLog(DebugLevelError, "  0x%016lx %s", U(ReturnAddress), *Caller(Symbols, ReturnAddress));
        Shown++;
    }
    // Of the ways the walk can stop by itself, only an unreadable frame pointer gets a line.
    if (Walk.Stopped() == FrameWalk::Stop::Unreadable)
        KLog(DebugLevelError, "  (frame pointer 0x%016lx cannot be read: backtrace ends)", U(Walk.FramePointer()));
}

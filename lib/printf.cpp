// The kernel's printf-style formatter. Characters leave one by one, in
// order, so a log line reaches the port while it is being formatted.
#include <printf.hpp>

#include <debug.hpp>

// The console family's sink; the kernel's top-level unit discards it.
EXTERNC int putchar(int Character);

namespace
{
    // The x86-64 System V argument list. A floating-point argument travels
    // in the vector-register save area, which this code must not touch
    // (no vector instructions); stepping over it only moves these counters.
    struct __attribute__((may_alias)) SysVArgumentList
    {
        // Byte offset into RegisterSaveArea of the next general register. The code here leaves it
        // to va_arg; only the floating-point skips below change the structure by hand.
        uint32_t GeneralOffset;
        uint32_t FloatOffset;
        // The next argument passed on the stack. SkipDouble and SkipLongDouble move it by hand,
        // and va_arg goes on from the new place.
        uint8_t *OverflowArea;
        uint8_t *RegisterSaveArea;
    };
    static_assert(sizeof(SysVArgumentList) == 24, "the x86-64 argument list is 24 bytes");
    static_assert(offsetof(SysVArgumentList, FloatOffset) == 4);
    static_assert(offsetof(SysVArgumentList, OverflowArea) == 8);
    static_assert(offsetof(SysVArgumentList, RegisterSaveArea) == 16);
    static_assert(sizeof(va_list) == sizeof(SysVArgumentList), "va_list is the x86-64 System V list");

    // Six general registers of 8 bytes, then eight vector registers of 16.
    constexpr uint32_t FloatSaveAreaEnd = 6 * 8 + 8 * 16;

    // The save area ends at 48 + 128 = 176. An offset of 160 is the last vector slot and moves to
    // 176; from then on a double lies in an 8-byte stack slot, so OverflowArea moves instead.
    void SkipDouble(SysVArgumentList *List)
    {
        if (List->FloatOffset < FloatSaveAreaEnd)
            List->FloatOffset += 16;
        else
            List->OverflowArea += 8;
    }

    // A long double always travels in memory, 16-byte aligned.
    void SkipLongDouble(SysVArgumentList *List)
    {
        // Round up first, then step over the 16 bytes: 0x1008 becomes 0x1010 and ends at 0x1020,
        // while an area already at 0x1010 is not moved by the rounding.
        uintptr_t Area = reinterpret_cast<uintptr_t>(List->OverflowArea);
        Area = (Area + 15) & ~static_cast<uintptr_t>(15);
        List->OverflowArea = reinterpret_cast<uint8_t *>(Area + 16);
    }

    // Where formatted characters go: into Buffer if it is set, else to Out, else nowhere. Count
    // advances in all three cases, so the result is the full length of the text even when little
    // or none of it was kept.
    struct Sink
    {
        FormatOutput Out = nullptr;
        void *Arg = nullptr;
        char *Buffer = nullptr; // when set, output goes here instead of Out
        // Size of Buffer in bytes, terminator included.
        size_t Capacity = 0;
        // Characters produced so far, not characters stored; it is also the index in Buffer for
        // the next one.
        size_t Count = 0;

        void Put(char Character)
        {
            if (Buffer)
            {
                // Keeps the last byte free for Terminate: a capacity of 4 stores indexes 0 to 2.
                // Comparing Count + 1 also handles a capacity of 0, where Capacity - 1 would wrap
                // round to a huge limit.
                if (Count + 1 < Capacity)
                    Buffer[Count] = Character;
            }
            else if (Out)
                Out(Character, Arg);
            Count++;
        }

        // A zero or negative count emits nothing.
        void Repeat(char Character, int Times)
        {
            for (int i = 0; i < Times; i++)
                Put(Character);
        }

        // Call once after formatting, since Put does not write a terminator. With capacity 4 and
        // "abcdef", Count is 6 and the zero goes to index 3; if the text fits, it goes right
        // behind the last character.
        void Terminate()
        {
            if (Buffer && Capacity > 0)
                Buffer[Count < Capacity ? Count : Capacity - 1] = '\0';
        }

        // The entry points return int, so a longer count is held at the largest int instead of
        // turning negative.
        int Result() const { return Count > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(Count); }
    };

    // What stands between the '%' and the length modifier. Format makes a new one for each
    // directive, so no flag carries over to the next.
    struct Directive
    {
        bool Left = false;
        bool Plus = false;
        bool Space = false;
        bool Alternate = false;
        // Only EmitInteger acts on this; texts, characters and pointers are padded with spaces.
        bool Zero = false;
        int Width = 0;
        // Zero differs from none: "%.0d" prints nothing for the value 0, while "%d" prints "0".
        int Precision = -1; // none
    };

    // The size named by the modifier, which decides the type read from the argument list.
    // LongDouble matters only to the floating-point conversions; the integer readers treat it like
    // Default.
    enum class Length
    {
        Default,
        Char,
        Short,
        Long,
        LongLong,
        Max,
        Size,
        PointerDifference,
        LongDouble
    };

    // Saturating, so that an absurd width cannot overflow.
    int ParseNumber(const char *&Format)
    {
        // Leaves Format on the first character that is not a digit, and gives 0 if there is no
        // digit at all. 2147483647 is still exact; for 2147483648 the last step finds 214748364
        // above (2147483647 - 8) / 10 = 214748363 and holds the limit, also for the digits after
        // it.
        int Value = 0;
        while (*Format >= '0' && *Format <= '9')
        {
            int Digit = *Format - '0';
            Value = Value > (0x7FFFFFFF - Digit) / 10 ? 0x7FFFFFFF : Value * 10 + Digit;
            Format++;
        }
        return Value;
    }

    // Paired with PadAfter around the body, both given the same Length; the Left flag lets at most
    // one of them print. Width is a minimum, so a longer body is not cut.
    void PadBefore(Sink &Output, const Directive &S, int Length)
    {
        if (!S.Left && S.Width > Length)
            Output.Repeat(' ', S.Width - Length);
    }

    void PadAfter(Sink &Output, const Directive &S, int Length)
    {
        if (S.Left && S.Width > Length)
            Output.Repeat(' ', S.Width - Length);
    }

    // Takes the sign apart from the magnitude, so that the whole 64-bit range can be printed. All
    // lengths are settled before the first character goes out, because the sink cannot take
    // characters back. The output order is spaces, prefix, zeros, digits, spaces.
    void EmitInteger(Sink &Output, const Directive &S, uint64_t Magnitude, bool Negative, bool Signed, unsigned Base,
                     bool Upper)
    {
        const char *DigitSet = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
        char Digits[24]; // 64 bits in octal: 22 digits
        int DigitCount = 0;
        // An explicit precision of 0 gives the value 0 no digits. With "%#.0o" the octal rule
        // below still puts one zero back.
        if (!(Magnitude == 0 && S.Precision == 0))
        {
            // Digits come out lowest first, so 10 in octal is stored as '0'? no
            do
            {
                Digits[DigitCount++] = DigitSet[Magnitude % Base];
                Magnitude /= Base;
            } while (Magnitude != 0);
        }
        // Zero gets no 0x prefix: "%#x" prints it as plain "0".
        bool IsZero = DigitCount == 0 || (DigitCount == 1 && Digits[0] == '0');

        // Precision is a minimum number of digits: "%.5d" of 42 needs three zeros. In octal such
        // zeros already supply the leading zero, so the alternate form adds its own only when
        // there are none.
        int Zeros = S.Precision > DigitCount ? S.Precision - DigitCount : 0;
        // The alternate form of octal makes the first digit a zero.
        if (Base == 8 && S.Alternate && Zeros == 0 && (DigitCount == 0 || Digits[DigitCount - 1] != '0'))
            Zeros = 1;

        // Two places are enough because the callers ask for a sign only in base 10 and 0x belongs
        // to base 16.
        char Prefix[2];
        int PrefixLength = 0;
        if (Signed)
        {
            if (Negative)
                Prefix[PrefixLength++] = '-';
            else if (S.Plus)
                Prefix[PrefixLength++] = '+';
            else if (S.Space)
                Prefix[PrefixLength++] = ' ';
        }
        if (Base == 16 && S.Alternate && !IsZero)
        {
            Prefix[PrefixLength++] = '0';
            Prefix[PrefixLength++] = Upper ? 'X' : 'x';
        }

        int Length = PrefixLength + Zeros + DigitCount;
        // The zeros go between prefix and digits: "%05d" of -42 has Length 3, gains two zeros and
        // prints "-0042". Length then equals Width, so the pad calls add nothing. With a precision
        // the flag is ignored, and "%05.3d" of 42 gives two spaces and "042".
        if (S.Zero && !S.Left && S.Precision < 0 && S.Width > Length)
        {
            Zeros += S.Width - Length;
            Length = S.Width;
        }

        PadBefore(Output, S, Length);
        for (int i = 0; i < PrefixLength; i++)
            Output.Put(Prefix[i]);
        Output.Repeat('0', Zeros);
        while (DigitCount > 0)
            Output.Put(Digits[--DigitCount]);
        PadAfter(Output, S, Length);
    }

    void EmitText(Sink &Output, const Directive &S, const char *Text)
    {
        // Never look past the precision: the text need not be terminated.
        int Length = 0;
        // The precision must be tested before the character is read. "%.3s" of "abcdef" stops at
        // length 3 without looking at the fourth character.
        while ((S.Precision < 0 || Length < S.Precision) && Text[Length] != '\0')
            Length++;
        PadBefore(Output, S, Length);
        for (int i = 0; i < Length; i++)
            Output.Put(Text[i]);
        PadAfter(Output, S, Length);
    }

    void EmitPointer(Sink &Output, const Directive &S, const void *Pointer)
    {
        if (!Pointer)
        {
            // Drops the precision so that "(nil)" is not cut short; the width still applies.
            Directive Plain = S;
            Plain.Precision = -1;
            EmitText(Output, Plain, "(nil)");
            return;
        }
        uint64_t Value = reinterpret_cast<uintptr_t>(Pointer);
        // "0x" and 16 digits, one for each 4 bits from the top down. Leading zeros are kept, so
        // 0x1000 prints as 0x0000000000001000.
        constexpr int Length = 18;
        PadBefore(Output, S, Length);
        Output.Put('0');
        Output.Put('x');
        for (int Shift = 60; Shift >= 0; Shift -= 4)
            Output.Put("0123456789abcdef"[(Value >> Shift) & 0xF]);
        PadAfter(Output, S, Length);
    }

    // On x86-64 va_list is an array type, so Args arrives here as a pointer and each va_arg moves
    // the caller's list forward too.
    int64_t SignedArgument(Length L, va_list Args)
    {
        switch (L)
        {
        // char and short are promoted to int when passed through "...", so they are read as int
        // and then narrowed: "%hhd" of 300 prints 44.
        case Length::Char:
            return static_cast<signed char>(va_arg(Args, int));
        case Length::Short:
            return static_cast<short>(va_arg(Args, int));
        case Length::Long:
            return va_arg(Args, long);
        case Length::LongLong:
            return va_arg(Args, long long);
        case Length::Max:
            return va_arg(Args, intmax_t);
        case Length::Size:
            return static_cast<int64_t>(va_arg(Args, size_t));
        case Length::PointerDifference:
            return va_arg(Args, ptrdiff_t);
        default:
            return va_arg(Args, int);
        }
    }

    uint64_t UnsignedArgument(Length L, va_list Args)
    {
        switch (L)
        {
        case Length::Char:
            return static_cast<unsigned char>(va_arg(Args, unsigned int));
        case Length::Short:
            return static_cast<unsigned short>(va_arg(Args, unsigned int));
        case Length::Long:
            return va_arg(Args, unsigned long);
        case Length::LongLong:
            return va_arg(Args, unsigned long long);
        case Length::Max:
            return va_arg(Args, uintmax_t);
        case Length::Size:
            return va_arg(Args, size_t);
        case Length::PointerDifference:
            return static_cast<uint64_t>(va_arg(Args, ptrdiff_t));
        // Reading an unsigned int keeps the upper half zero, so "%x" of -1 prints eight f digits,
        // not sixteen.
        default:
            return va_arg(Args, unsigned int);
        }
    }

    // Reads each directive in the order flags, width, precision, length, conversion. Arguments are
    // taken in that order too: a '*' width, a '*' precision, then the value. An argument read with
    // the wrong size would shift those after it.
    void Format(Sink &Output, const char *Format, va_list Args)
    {
        if (!Format)
            return;
        while (*Format)
        {
            if (*Format != '%')
            {
                Output.Put(*Format++);
                continue;
            }
            Format++;

            Directive S;
            // Flags may come in any order and repeat. A leading 0 is taken here, so "%08x" sets
            // Zero and leaves 8 as the width.
            for (;; Format++)
            {
                if (*Format == '-')
                    S.Left = true;
                else if (*Format == '+')
                    S.Plus = true;
                else if (*Format == ' ')
                    S.Space = true;
                else if (*Format == '#')
                    S.Alternate = true;
                else if (*Format == '0')
                    S.Zero = true;
                else
                    break;
            }

            if (*Format == '*')
            {
                int Width = va_arg(Args, int);
                if (Width < 0)
                {
                    // A negative width from the arguments means left-justified with its absolute
                    // value. The smallest int has no positive counterpart, so it becomes the
                    // largest int.
                    S.Left = true;
                    Width = Width == -0x7FFFFFFF - 1 ? 0x7FFFFFFF : -Width;
                }
                S.Width = Width;
                Format++;
            }
            else
                S.Width = ParseNumber(Format);

            // A dot without digits sets the precision to 0, not to none; a negative '*' value sets
            // it back to none.
            if (*Format == '.')
            {
                Format++;
                if (*Format == '*')
                {
                    int Precision = va_arg(Args, int);
                    S.Precision = Precision < 0 ? -1 : Precision;
                    Format++;
                }
                else
                    S.Precision = ParseNumber(Format);
            }

            Length L = Length::Default;
            switch (*Format)
            {
            case 'h':
                Format++;
                L = Length::Short;
                if (*Format == 'h')
                {
                    Format++;
                    L = Length::Char;
                }
                break;
            case 'l':
                Format++;
                L = Length::Long;
                if (*Format == 'l')
                {
                    Format++;
                    L = Length::LongLong;
                }
                break;
            case 'j':
                Format++;
                L = Length::Max;
                break;
            case 'z':
                Format++;
                L = Length::Size;
                break;
            case 't':
                Format++;
                L = Length::PointerDifference;
                break;
            case 'L':
                Format++;
                L = Length::LongDouble;
                break;
            default:
                break;
            }

            char Conversion = *Format;
            // Checked before Format moves on, since stepping over the terminator would let the
            // loop read past the end of the string. The break leaves the outer loop.
            if (Conversion == '\0')
            {
                // A lone '%' at the end: show it rather than lose it.
                Output.Put('%');
                break;
            }
            Format++;

            switch (Conversion)
            {
            case 'd':
            case 'i':
            {
                int64_t Value = SignedArgument(L, Args);
                // Negated as unsigned, because the smallest 64-bit value has no positive signed
                // counterpart; this gives its magnitude, 2 to the power of 63.
                uint64_t Magnitude = Value < 0 ? 0 - static_cast<uint64_t>(Value) : static_cast<uint64_t>(Value);
                EmitInteger(Output, S, Magnitude, Value < 0, true, 10, false);
                break;
            }
            case 'u':
                EmitInteger(Output, S, UnsignedArgument(L, Args), false, false, 10, false);
                break;
            case 'o':
                EmitInteger(Output, S, UnsignedArgument(L, Args), false, false, 8, false);
                break;
            case 'x':
            case 'X':
                EmitInteger(Output, S, UnsignedArgument(L, Args), false, false, 16, Conversion == 'X');
                break;
            case 'c':
            {
                // A zero character is printed and counted like any other, and the precision plays
                // no part.
                char Character = static_cast<char>(va_arg(Args, int));
                PadBefore(Output, S, 1);
                Output.Put(Character);
                PadAfter(Output, S, 1);
                break;
            }
            case 's':
            {
                const char *Text = va_arg(Args, const char *);
                // The replacement text obeys the precision like any other: "%.2s" of a null
                // pointer prints "(n".
                EmitText(Output, S, Text ? Text : "(null)");
                break;
            }
            case 'p':
                EmitPointer(Output, S, va_arg(Args, void *));
                break;
            case 'n':
                // Writing through a pointer taken from the format's arguments
                // is never needed here; the argument is only stepped over.
                (void)va_arg(Args, void *);
                break;
            case '%':
                Output.Put('%');
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
            {
                KLogPlain(DebugLevelWarning, "SSE not supported.");
                // Step over the value so the conversions after it still
                // read their own arguments.
                SysVArgumentList *List = reinterpret_cast<SysVArgumentList *>(&Args[0]);
                // The modifier decides where the argument lies: a long double is on the stack even
                // while vector register slots are left.
                if (L == Length::LongDouble)
                    SkipLongDouble(List);
                else
                    SkipDouble(List);
                break;
            }
            default:
                // Unknown conversion: echo it.
                Output.Put('%');
                Output.Put(Conversion);
                break;
            }
        }
    }

    // Without the cast a byte such as 0xE9 would reach putchar as -23 instead of 233, as char is
    // signed on this platform.
    void ConsoleOutput(char Character, void *) { putchar(static_cast<unsigned char>(Character)); }
}

// The shared path for callback output. Out receives no terminator, and a null Out only counts.
// Args has been advanced on return, so the caller must not read further arguments from it.
EXTERNC int vfctprintf(FormatOutput Out, void *Arg, const char *Format, va_list Args)
{
    // The parameter named Format hides the function of that name, hence the :: in the call below.
    Sink Output;
    Output.Out = Out;
    Output.Arg = Arg;
    ::Format(Output, Format, Args);
    return Output.Result();
}

EXTERNC int fctprintf(FormatOutput Out, void *Arg, const char *Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    int Result = vfctprintf(Out, Arg, Format, Args);
    va_end(Args);
    return Result;
}

EXTERNC int vprintf_(const char *Format, va_list Args) { return vfctprintf(ConsoleOutput, nullptr, Format, Args); }

EXTERNC int printf_(const char *Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    int Result = vprintf_(Format, Args);
    va_end(Args);
    return Result;
}

// Returns the length of the whole text without the terminator, so a result of Count or more means
// it was cut: with Count 4, "abcdef" stores "abc" and returns 6. A Count of 0 writes nothing.
EXTERNC int vsnprintf_(char *Buffer, size_t Count, const char *Format, va_list Args)
{
    Sink Output;
    Output.Buffer = Buffer;
    Output.Capacity = Buffer ? Count : 0; // a null buffer only measures
    ::Format(Output, Format, Args);
    // Also runs after a null format, which then leaves an empty string.
    Output.Terminate();
    return Output.Result();
}

EXTERNC int snprintf_(char *Buffer, size_t Count, const char *Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    int Result = vsnprintf_(Buffer, Count, Format, Args);
    va_end(Args);
    return Result;
}

EXTERNC int sprintf_(char *Buffer, const char *Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    // -1 becomes the largest size_t, so the capacity check does not limit the output; Buffer must
    // have room for the whole text and its terminator.
    int Result = vsnprintf_(Buffer, static_cast<size_t>(-1), Format, Args);
    va_end(Args);
    return Result;
}

// The kernel's formatter against the host C library, on formats the input
// builds: every integer, character, string and pointer conversion with
// arbitrary flags, widths, precisions (literal and *), lengths and buffer
// sizes. Left out: floating point (refused by design), %n, null strings
// (the kernel prints "(null)"). %p has the kernel's own form, "0x" and 16
// digits, so the host is given that text through %s with the same width.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzCheck.hpp"
#include <FakeHardware.hpp>
#include <printf.hpp>

namespace
{
    // Builds a random format string piece by piece, prints it through the host's snprintf and
    // through the kernel's fctprintf and snprintf_, and stops the run when text or length differ.
    // A Built carries two format strings and two argument arrays, which part ways only for %p.
    // Directive appends one conversion and puts its arguments into the arrays in the order the
    // format reads them: width star, precision star, value. Both arrays are passed whole to each
    // call, so the format may use up to 16 arguments and the rest are ignored.
    constexpr int Slots = 16;

    struct Built
    {
        std::string Ours, Host;
        uint64_t OurArgs[Slots] = {};
        uint64_t HostArgs[Slots] = {};
        int Used = 0;
        std::vector<std::unique_ptr<std::string>> Texts; // strings the arguments point to
    };

    // Twelve pieces with up to three arguments each could ask for 36 slots, so callers ask here
    // before they store; Argument itself does not check the bound.
    bool Room(const Built &B, int Needed) { return B.Used + Needed <= Slots; }

    void Argument(Built &B, uint64_t Ours, uint64_t Host)
    {
        B.OurArgs[B.Used] = Ours;
        B.HostArgs[B.Used] = Host;
        B.Used++;
    }

    // Each string gets its own heap object because short text may sit inside the std::string
    // itself: if the vector held the strings directly, its growth would move them and leave
    // earlier argument pointers dangling.
    const char *Keep(Built &B, std::string Text)
    {
        B.Texts.push_back(std::make_unique<std::string>(std::move(Text)));
        return B.Texts.back()->c_str();
    }

    void Both(Built &B, const std::string &Piece)
    {
        B.Ours += Piece;
        B.Host += Piece;
    }

    // Width and precision: none, literal or '*' (whose argument comes first).
    std::string Number(FuzzedDataProvider &In, Built &B, int Largest, int SmallestStar)
    {
        switch (In.ConsumeIntegralInRange<int>(0, 2))
        {
        case 1:
            return std::to_string(In.ConsumeIntegralInRange<int>(0, Largest));
        case 2:
            // Asks for two slots, not one, so the value converted later still has a place after
            // the star's own. A star can therefore never be left in the arguments without its
            // directive.
            if (Room(B, 2))
            {
                // A negative star width means left-justified with the absolute width, and a
                // negative star precision counts as none given. Sign extension to 64 bits keeps
                // the int intact in the low half of the slot.
                const int64_t Value = In.ConsumeIntegralInRange<int>(SmallestStar, Largest);
                Argument(B, static_cast<uint64_t>(Value), static_cast<uint64_t>(Value));
                return "*";
            }
            return "";
        default:
            return "";
        }
    }

    void Directive(FuzzedDataProvider &In, Built &B)
    {
        static const char Conversions[] = "diuoxXcsp%";
        // The array holds ten characters and the terminator, so sizeof less 2 is 9, the index of
        // '%'.
        const char Conversion = Conversions[In.ConsumeIntegralInRange<int>(0, sizeof(Conversions) - 2)];
        if (Conversion == '%')
        {
            Both(B, "%%");
            return;
        }
        const bool Integer = std::strchr("diuoxX", Conversion) != nullptr;
        std::string Flags;
        const uint8_t FlagBits = In.ConsumeIntegral<uint8_t>();
        if (FlagBits & 1)
            Flags += '-';
        if (Integer)
        {
            if (FlagBits & 2)
                Flags += '+';
            if (FlagBits & 4)
                Flags += ' ';
            // The C standard defines '#' for octal and hexadecimal but not for d, i or u, where
            // the two sides could rightly differ.
            if ((FlagBits & 8) && std::strchr("oxX", Conversion))
                Flags += '#';
            if (FlagBits & 16)
                Flags += '0';
        }
        if (FlagBits & 32)
            Flags = std::string(Flags.rbegin(), Flags.rend()); // any order
        const std::string Width = Number(In, B, 160, -160);
        std::string Precision;
        if (Integer || Conversion == 's')
        {
            const std::string Digits = Number(In, B, Conversion == 's' ? 300 : 80, -3);
            // Empty digits leave two cases: no precision at all, or a bare ".", which means
            // precision 0 and prints nothing for the integer value 0.
            if (!Digits.empty() || In.ConsumeBool())
                Precision = (In.ConsumeBool() || !Digits.empty()) ? "." + Digits : "";
        }
        static const char *const Lengths[] = {"", "hh", "h", "l", "ll", "j", "z", "t"};
        // Only integers get a length: "ls" or "lc" would make the host read wide characters.
        const std::string Length = Integer ? Lengths[In.ConsumeIntegralInRange<int>(0, 7)] : "";
        if (!Room(B, 1))
            return;

        const std::string Head = "%" + Flags + Width + Precision + Length;
        switch (Conversion)
        {
        case 'c':
        {
            // Zero is among the values and puts a NUL into the output, which is why results are
            // compared by length and bytes, not as C strings.
            const uint64_t Value = In.ConsumeIntegral<uint8_t>();
            Argument(B, Value, Value);
            Both(B, Head + "c");
            break;
        }
        case 's':
        {
            const char *Text = Keep(B, In.ConsumeRandomLengthString(400));
            Argument(B, reinterpret_cast<uint64_t>(Text), reinterpret_cast<uint64_t>(Text));
            Both(B, Head + "s");
            break;
        }
        // The host prints ready-made text with %s. Head has no precision here, since one would cut
        // that text short. The text is at most 18 characters, "0x" and 16 digits, and null is
        // expected as "(nil)".
        case 'p':
        {
            const uint64_t Value = In.ConsumeBool() ? 0 : In.ConsumeIntegral<uint64_t>();
            char Text[32];
            if (Value)
                std::snprintf(Text, sizeof(Text), "0x%016llx", static_cast<unsigned long long>(Value));
            else
                std::strcpy(Text, "(nil)");
            Argument(B, Value, reinterpret_cast<uint64_t>(Keep(B, Text)));
            B.Ours += Head + "p";
            B.Host += Head + "s";
            break;
        }
        default:
        {
            uint64_t Value = In.ConsumeIntegral<uint64_t>();
            // Keeps the low byte and extends its sign: 0xFF becomes -1, all 64 bits set, and 0x05
            // stays 5.
            if (In.ConsumeBool())
                Value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(Value))); // near zero, either sign
            Argument(B, Value, Value);
            Both(B, Head + Conversion);
            break;
        }
        }
    }

    // Receives the kernel formatter's output one character at a time; Arg is the std::string given
    // to fctprintf.
    void Collect(char Character, void *Arg) { static_cast<std::string *>(Arg)->push_back(Character); }

// C variadic calls cannot spread an array, so the elements are written out; their number must stay
// equal to Slots.
#define ARGUMENTS(A) A[0], A[1], A[2], A[3], A[4], A[5], A[6], A[7], A[8], A[9], A[10], A[11], A[12], A[13], A[14], A[15]
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    FuzzedDataProvider In(Data, Size);
    FakeHardware::Reset();
    Built B;
    const int Pieces = In.ConsumeIntegralInRange<int>(1, 12);
    for (int i = 0; i < Pieces; i++)
    {
        if (In.ConsumeBool())
        {
            std::string Literal = In.ConsumeRandomLengthString(16);
            std::string Plain;
            // A '%' would start a directive with no argument stored for it, and a NUL would end
            // the format early.
            for (char C : Literal)
                if (C != '%' && C != '\0')
                    Plain += C;
            Both(B, Plain);
        }
        else
            Directive(In, B);
    }

    // With no buffer and size 0 the host only measures. A negative result must be caught before it
    // becomes the size of the string below.
    const int HostLength = std::snprintf(nullptr, 0, B.Host.c_str(), ARGUMENTS(B.HostArgs));
    FUZZ_CHECK(HostLength >= 0, "the host refused \"%s\"", B.Host.c_str());
    std::string Host(static_cast<size_t>(HostLength), '\0');
    std::snprintf(Host.data(), Host.size() + 1, B.Host.c_str(), ARGUMENTS(B.HostArgs));

    std::string Ours;
    const int OurLength = fctprintf(Collect, &Ours, B.Ours.c_str(), ARGUMENTS(B.OurArgs));
    FUZZ_CHECK(OurLength == HostLength && Ours == Host, "\"%s\" gives \"%s\" (%d), the host \"%s\" (%d)", B.Ours.c_str(),
               Ours.c_str(), OurLength, Host.c_str(), HostLength);

    // Into a buffer of any size, in a block of exactly that size.
    const size_t Count = In.ConsumeIntegralInRange<size_t>(0, Host.size() + 2);
    // Count runs to two past the text length: for "hello", 5 cuts off the last letter, 6 just fits
    // and 7 leaves a byte over. A Count of 0 still gets one byte, to hold the marker that must
    // survive.
    auto Buffer = std::make_unique<char[]>(Count ? Count : 1);
    Buffer[0] = 'z';
    // The return value is the full length even when the text is cut.
    const int Bounded = snprintf_(Count ? Buffer.get() : Buffer.get(), Count, B.Ours.c_str(), ARGUMENTS(B.OurArgs));
    FUZZ_CHECK(Bounded == HostLength, "snprintf_ into %zu bytes returns %d, not %d", Count, Bounded, HostLength);
    if (Count == 0)
        FUZZ_CHECK(Buffer[0] == 'z', "snprintf_ wrote into a buffer of 0 bytes");
    else
    {
        // One byte goes to the terminator: with Count 3 and "hello", Kept is 2, so "he" and a NUL
        // at index 2 are expected.
        const size_t Kept = std::min(Count - 1, Host.size());
        FUZZ_CHECK(std::memcmp(Buffer.get(), Host.data(), Kept) == 0 && Buffer[Kept] == '\0',
                   "snprintf_ into %zu bytes kept otherwise than the host", Count);
    }
    return 0;
}

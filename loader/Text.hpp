#pragma once
// A borrowed piece of text (not NUL-terminated) and a fixed-size line
// buffer for messages.
#include "Bytes.hpp"

namespace Loader
{
    struct Text
    {
        const char *Data = nullptr;
        uint64_t Length = 0;

        static Text Of(const char *String) { return {String, TextLength(String)}; }
        bool Equals(const char *String) const;
        bool StartsWith(const char *Prefix) const;
        Text From(uint64_t Offset) const { return Offset >= Length ? Text{Data + Length, 0} : Text{Data + Offset, Length - Offset}; }
        Text Trimmed() const;
        // The text after the last '/', or all of it.
        Text BaseName() const;
    };

    inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

    // Walks blank-separated words.
    class Words
    {
        Text Rest;

    public:
        explicit Words(Text Whole) : Rest(Whole) {}
        // The next word, or false when none is left; Remainder is what follows it.
        bool Next(Text &Word);
        Text Remainder() const { return Rest; }
    };

    // A decimal number that fills the whole text and fits in 64 bits.
    bool ParseDecimal(Text Digits, uint64_t &Value);
    // The same, or hexadecimal after "0x" (either case of digit).
    bool ParseNumber(Text Digits, uint64_t &Value);

    class Message
    {
    public:
        static constexpr uint64_t Capacity = 512;

    private:
        char Buffer[Capacity];
        uint64_t Used = 0;

    public:
        Message() { Buffer[0] = 0; }
        Message &Add(const char *String);
        // A byte that is not printable ASCII shows as \xNN: a line names
        // what it was given, however it was written.
        Message &Add(Text Piece);
        Message &AddChar(char c);
        Message &AddHex(uint64_t Value);
        Message &AddDecimal(uint64_t Value);
        const char *CString() const { return Buffer; }
        uint64_t Length() const { return Used; }
        void Clear() { Used = 0; Buffer[0] = 0; }
    };
}

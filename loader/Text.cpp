/*
 * Cuts words, names and numbers out of borrowed text and builds message lines, without allocating.
 * Text and Words only move a pointer and a length over the caller's bytes, which must outlive the
 * pieces cut from them. The parsers write Value only on success, so a caller's default survives a
 * refusal. Message sends its additions through AddChar, which alone checks for the buffer's end.
 */
#include "Text.hpp"

namespace Loader
{
    bool Text::Equals(const char *String) const
    {
        uint64_t Other = TextLength(String);
        // The lengths go first, so that SameBytes never reads past the end of Data.
        return Other == Length && SameBytes(Data, String, Length);
    }

    bool Text::StartsWith(const char *Prefix) const
    {
        uint64_t Other = TextLength(Prefix);
        return Other <= Length && SameBytes(Data, Prefix, Other);
    }

    Text Text::Trimmed() const
    {
        Text Result = *this;
        while (Result.Length && IsBlank(Result.Data[0]))
        {
            Result.Data++;
            Result.Length--;
        }
        while (Result.Length && IsBlank(Result.Data[Result.Length - 1]))
            Result.Length--;
        return Result;
    }

    Text Text::BaseName() const
    {
        uint64_t Start = 0;
        // The last slash wins: "a/b" gives "b", and a text ending in a slash gives an empty name.
        for (uint64_t i = 0; i < Length; i++)
            if (Data[i] == '/')
                Start = i + 1;
        return From(Start);
    }

    bool Words::Next(Text &Word)
    {
        Rest = Rest.Trimmed();
        if (!Rest.Length)
            return false;
        uint64_t End = 0;
        while (End < Rest.Length && !IsBlank(Rest.Data[End]))
            End++;
        Word = {Rest.Data, End};
        // Rest still begins with the blank after the word; the next call trims it.
        Rest = Rest.From(End);
        return true;
    }

    bool ParseDecimal(Text Digits, uint64_t &Value)
    {
        if (!Digits.Length)
            return false;
        uint64_t Result = 0;
        for (uint64_t i = 0; i < Digits.Length; i++)
        {
            char c = Digits.Data[i];
            if (c < '0' || c > '9')
                return false;
            uint64_t Digit = uint64_t(c - '0');
            // Tests Result * 10 + Digit against the 64-bit limit without computing it: after
            // 1844674407370955161 a 5 still fits, a 6 does not.
            if (Result > (~0ull - Digit) / 10)
                return false;
            Result = Result * 10 + Digit;
        }
        Value = Result;
        return true;
    }

    bool ParseNumber(Text Digits, uint64_t &Value)
    {
        if (!Digits.StartsWith("0x"))
            return ParseDecimal(Digits, Value);
        Text Hex = Digits.From(2);
        if (!Hex.Length)
            return false;
        uint64_t Result = 0;
        for (uint64_t i = 0; i < Hex.Length; i++)
        {
            char c = Hex.Data[i];
            uint64_t Digit;
            if (c >= '0' && c <= '9')
                Digit = uint64_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                Digit = uint64_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                Digit = uint64_t(c - 'A' + 10);
            else
                return false;
            // A set bit in the top four would be shifted out. Leading zeros cost nothing, so the
            // limit is 16 significant digits, not 16 characters.
            if (Result >> 60)
                return false;
            Result = Result << 4 | Digit;
        }
        Value = Result;
        return true;
    }

    Message &Message::AddChar(char c)
    {
        // One byte stays reserved for the NUL, so 511 characters fit; further ones are dropped.
        if (Used + 1 < Capacity)
        {
            Buffer[Used++] = c;
            Buffer[Used] = 0;
        }
        return *this;
    }

    Message &Message::Add(Text Piece)
    {
        for (uint64_t i = 0; i < Piece.Length; i++)
        {
            // Unsigned, so that bytes from 0x80 up compare as large values and give a valid index
            // into the digits.
            uint8_t Byte = uint8_t(Piece.Data[i]);
            if (Byte >= 0x20 && Byte < 0x7f)
            {
                AddChar(char(Byte));
                continue;
            }
            AddChar('\\').AddChar('x').AddChar("0123456789abcdef"[Byte >> 4]).AddChar("0123456789abcdef"[Byte & 0xf]);
        }
        return *this;
    }

    Message &Message::Add(const char *String) { return Add(Text::Of(String)); }

    Message &Message::AddHex(uint64_t Value)
    {
        Add("0x");
        bool Started = false;
        for (int Shift = 60; Shift >= 0; Shift -= 4)
        {
            unsigned Nibble = (Value >> Shift) & 0xF;
            // Leading zeros are skipped, but the last nibble is always written: 0 gives 0x0, and
            // 0x1f0 keeps its final zero.
            if (Nibble || Started || Shift == 0)
            {
                AddChar("0123456789abcdef"[Nibble]);
                Started = true;
            }
        }
        return *this;
    }

    Message &Message::AddDecimal(uint64_t Value)
    {
        // The largest 64-bit value has 20 digits. They come out lowest first and are added in
        // reverse.
        char Digits[20];
        int Count = 0;
        do
        {
            Digits[Count++] = char('0' + Value % 10);
            Value /= 10;
        } while (Value);
        while (Count)
            AddChar(Digits[--Count]);
        return *this;
    }
}

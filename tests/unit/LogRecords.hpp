#pragma once
// The debug log as the fake serial port caught it, read back as records of
// its prefix "LEVEL|file->function:line: " and message.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <FakeHardware.hpp>

namespace LogRecords
{
    struct LogLine
    {
        std::string Level; // the five-letter word, e.g. "WARN " or "ERROR"
        std::string File;
        std::string Function;
        std::string Message;
    };

    // Lines of COM1 that carry a log prefix "LEVEL|file->function:line: ".
    inline std::vector<LogLine> Log()
    {
        std::vector<LogLine> Lines;
        for (const std::string &Raw : FakeHardware::SerialLines())
        {
            size_t Bar = Raw.find('|');
            size_t Arrow = Raw.find("->", Bar == std::string::npos ? 0 : Bar);
            size_t Colon = Raw.find(':', Arrow == std::string::npos ? 0 : Arrow);
            size_t Body = Raw.find(": ", Colon == std::string::npos ? 0 : Colon);
            if (Bar != 5 || Arrow == std::string::npos || Colon == std::string::npos || Body == std::string::npos)
                continue;
            Lines.push_back({Raw.substr(0, 5), Raw.substr(6, Arrow - 6), Raw.substr(Arrow + 2, Colon - Arrow - 2),
                             Raw.substr(Body + 2)});
        }
        return Lines;
    }

    inline std::vector<std::string> Messages()
    {
        std::vector<std::string> Texts;
        for (const LogLine &L : Log())
            Texts.push_back(L.Message);
        return Texts;
    }

    inline std::vector<std::string> MessagesAt(const std::string &Level)
    {
        std::vector<std::string> Texts;
        for (const LogLine &L : Log())
            if (L.Level == Level)
                Texts.push_back(L.Message);
        return Texts;
    }

    // How the log prints %p: 16 hex digits after 0x, or (nil).
    inline std::string Ptr(uint64_t Address)
    {
        if (Address == 0)
            return "(nil)";
        char Text[32];
        std::snprintf(Text, sizeof(Text), "0x%016llx", static_cast<unsigned long long>(Address));
        return Text;
    }

    inline std::string Ptr(const void *Pointer) { return Ptr(reinterpret_cast<uint64_t>(Pointer)); }
}

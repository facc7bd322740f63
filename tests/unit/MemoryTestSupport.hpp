#pragma once
// What the memory tests share: the debug log read back as (level, function,
// message) records, and the counter identity every state must keep.
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <FakeHardware.hpp>
#include <HostArena.hpp>

namespace MemoryTest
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

    inline void ExpectCountersAddUp(Memory::Physical &P)
    {
        EXPECT_EQ(P.GetFreeMemory() + P.GetReservedMemory() + P.GetUsedMemory(), P.GetTotalMemory());
    }

    constexpr uint64_t KiB = 1024;
    constexpr uint64_t MiB = 1024 * 1024;
    constexpr uint64_t GiB = 1024 * MiB;
    constexpr uint64_t Page = 4096;
}

#pragma once
// The probe's output: one key=value line per fact on COM1. Lines are built
// from typed pieces, so no format string can disagree with its arguments.
#include <stdint.h>

namespace Report
{
    struct Hex
    {
        uint64_t Value;
    };
    struct Dec
    {
        uint64_t Value;
    };
    // 1 or 0, for flags.
    struct Bit
    {
        bool Value;
    };
    // "yes" or "no".
    struct YesNo
    {
        bool Value;
    };

    void Init();
    void Put(char Char);
    void Put(const char *Text);
    void Put(Hex Value);
    void Put(Dec Value);
    void Put(Bit Value);
    void Put(YesNo Value);

    template <typename... Parts>
    void Line(const Parts &...parts)
    {
        (Put(parts), ...);
        Put('\n');
    }
}

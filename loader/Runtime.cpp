// What compiled freestanding code calls by name beyond the kernel's memory
// routines (lib/String.cpp, linked in as well): the stack protector's guard.
#include "Hardware.hpp"

extern "C"
{
    uintptr_t __stack_chk_guard = 0x2f8c7a94e13b56d1;

    [[noreturn]] void __stack_chk_fail()
    {
        Loader::Message Line;
        Line.Add("loader: stack smashed");
        Loader::Hardware::Refuse(Line);
    }
}

// core/Console.cpp with the host tests' hook that puts the one console back
// to its zero-filled state, as a fresh boot has it. Only the host build has it.
#include <core/Console.cpp>

void ResetConsoleForTesting()
{
    State = ConsoleState::Waiting;
    Busy = false;
    EarlyLength = 0;
    EarlyRunCount = 0;
    EarlyClosed = false;
}

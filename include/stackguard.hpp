#pragma once
// The stack protector's guard. No static constructor runs in this kernel,
// so the hand-off gives the guard its start value itself.
#include <types.hpp>

// Sets a zero guard to its start value; a guard that has one keeps it. Must
// come before any function that compares a canary: a frame that copied the
// zero guard would fail its check against the new one.
EXTERNC void stack_guard_start(void);

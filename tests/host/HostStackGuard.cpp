// core/StackGuard.cpp under host names (see HostRuntimeNames.hpp). Its
// static constructor does run in the test process, but only on the renamed
// guard; the process's own protector guard is untouched.
#include <HostRuntimeNames.hpp>
#include <core/StackGuard.cpp>

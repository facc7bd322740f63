// lib/cxxabi.cpp under host names (see HostRuntimeNames.hpp). Included
// through the include path so that __FILE__ reads as in the kernel.
#include <HostRuntimeNames.hpp>
#include <cxxabi.cpp>

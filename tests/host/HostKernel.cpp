// Kernel.cpp with its console sink under a name of its own, so the test
// process keeps the C library's putchar. Included through the include path
// so that __FILE__ reads as in the kernel.
#define putchar host_putchar
#include <Kernel.cpp>

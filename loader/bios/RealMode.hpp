#pragma once
// The real-mode area in low memory, where firmware calls run: shared by the
// trampoline in Entry.S and the C++ side, so plain definitions only.
#define LOADER_REAL_MODE_BASE 0x1000      /* the trampoline, copied here */
#define LOADER_REAL_MODE_BUFFER 0x2000    /* buffers the firmware fills */
#define LOADER_REAL_MODE_BUFFER_END 0x4000
#define LOADER_REAL_MODE_STACK_TOP 0x8000
#define LOADER_REAL_MODE_END 0x8000

#pragma once
// Loads an IDT whose handlers report the exception on COM1 and halt.
void InstallExceptionHandlers();

#pragma once
// The name our stand-in loader (tools/loader) reports in its bootloader-info
// response. The kernel knows by it that the loader's terminal is not on the
// screen.
constexpr char STAND_IN_LOADER_NAME[] = "KernelLoader";

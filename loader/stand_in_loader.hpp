#pragma once
// The name this loader reports in its bootloader-info response.
constexpr char STAND_IN_LOADER_NAME[] = "KernelLoader";

#pragma once
// Where a refusal shows besides COM1 and port 0xE9: the screen as it stands
// when the loader gives up. Each firmware layer says which as it goes on.
#include "Responses.hpp"

namespace Loader
{
    // The BIOS's text screen (before a video mode is set).
    void ShowRefusalsInVgaText();
    // The framebuffer, the line drawn as the terminal draws (from the start
    // of a cleared screen, on the grid of the margin given).
    void ShowRefusalsOnFramebuffer(const FramebufferMode &Mode, uint64_t TermMargin);
    // Nowhere but the serial and debug ports.
    void ShowRefusalsNowhere();

    // Shows Line where the last call above said.
    void ShowRefusal(const Message &Line);
}

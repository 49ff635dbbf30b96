// Saves what a window shows as a 24-bit BMP file.
#pragma once
#include <windows.h>

#include <string>

// Client area of `window` (printed by the window itself, or read from the screen when it cannot
// print) into `path`; false when nothing could be captured or written.
bool SaveWindowScreenshot(HWND window, const std::string& path);

// Code-page conversion for Windows-only callers.
#pragma once

#include <string>

// The text in the system code page as a wide string; empty for null, empty or unconvertible text.
std::wstring AnsiToWide(const char* text);

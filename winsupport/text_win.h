// Code-page conversion for Windows-only callers.
#pragma once

#include <string>

// The text in the system code page as a wide string; empty for null, empty or unconvertible text.
std::wstring AnsiToWide(const char* text);
// Writes tag and text to the debugger output as one UTF-8 string, where test runs read it. With
// `oneLine` the text's line breaks become spaces (CR dropped, LF a space); else they stay.
void TraceText(const wchar_t* tag, const std::wstring& text, bool oneLine = true);

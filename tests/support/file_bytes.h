// Whole files read into memory, for tests that compare or load what a tool or the build wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The bytes of the file; empty when it cannot be opened.
std::vector<uint8_t> ReadFileBytes(const std::string& path);
// The same as text (bytes as they stand, no line-end conversion).
std::string ReadFileText(const std::string& path);

// The locale queries the language functions are built on; one implementation per build.
#pragma once

#include <cstdint>

// Abbreviated language name of the system locale (three letters, zero-terminated in a 4-byte buffer).
// False when the system gives none.
bool QuerySystemLocaleAbbreviation(char out[4]);
// The system default locale identifier.
uint32_t QuerySystemDefaultLcid();

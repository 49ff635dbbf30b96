// What the language list asks of the system; one implementation per build.
#pragma once

// The program's own table resources (Windows); null natively.
const void* ReadOwnTableResource(int number, unsigned* size);
// Native language name of the identifier (locale information item 4); false natively.
bool QueryNativeLanguageName(int langId, char16_t* out, int capacity);

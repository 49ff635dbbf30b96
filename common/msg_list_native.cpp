// Table resources and locale names of the native build, where the program has no resources and no
// Windows locale database to ask.
#include "common/msg_list.h"

const void* ReadOwnTableResource(int, unsigned* size) {
    if (size) *size = 0;
    return nullptr;
}

bool QueryNativeLanguageName(int, char16_t*, int) { return false; }

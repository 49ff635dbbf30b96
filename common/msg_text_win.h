// The message texts as the Windows controls take them (wide strings of the current language).
#pragma once

#include <string>

#include "common/msg_list.h"

// The text of message `number`; empty when no table has it.
inline std::wstring Text(int number) {
    const char16_t* text = GetMessageText(number);
    return text ? std::wstring(reinterpret_cast<const wchar_t*>(text)) : std::wstring();
}

// The message formatted with the product name as its string argument; empty when no table has it.
inline std::wstring ProductText(int number) {
    const char16_t* text = GetProductMessage(number);
    return text ? std::wstring(reinterpret_cast<const wchar_t*>(text)) : std::wstring();
}

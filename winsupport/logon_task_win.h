// The task definition of the Windows scheduler.
#pragma once

#include <string>

// The task definition that Create registers (the scheduler's XML form, schema 1.2).
std::wstring LogonTaskXml(const std::wstring& target, const std::wstring& arguments = std::wstring());

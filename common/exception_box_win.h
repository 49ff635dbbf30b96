// The programs' exception box: an exception that leaves start-up or the message loop is shown in
// the system's error box, titled with the application's title, and the program ends with
// kExceptionExitCode.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "winsupport/message_numbers.h"

constexpr int kExceptionExitCode = 1;

// The box's text for an exception: kMsgNoMemory of the current table for a failed allocation, the
// exception's own text otherwise, kMsgInitFailed for an exception without a text. The tables are
// loaded when start-up had not got that far; without any, the English literals are used.
std::wstring ExceptionText(std::exception_ptr e);

// Runs body (start-up and message loop of a program) and answers its exit code. An exception that
// leaves it stops the application's timers, is shown in the error box (caption: the application's
// title, or fallbackCaption before one is set) and gives kExceptionExitCode.
// A processor fault while body runs (an access violation, an illegal instruction, a division by
// zero) in the program's own code, or any exception the system finds unhandled, shows the box with
// the table's text `faultTextNumber` and the fault's code and address, and ends the process with
// kExceptionExitCode: the program's state cannot be trusted after it, so nothing more of it runs.
int RunWithExceptionBox(const wchar_t* fallbackCaption, const std::function<int()>& body,
                        int faultTextNumber = kMsgProgramFault);

// The box's text for a processor fault (table text `number`, then code and address in hex).
std::wstring FaultText(int number, unsigned long code, const void* address);

// How the box is shown; null restores the system's message box (tests).
using ExceptionBoxFunction = void (*)(const std::wstring& text, const std::wstring& caption);
void SetExceptionBoxFunction(ExceptionBoxFunction show);

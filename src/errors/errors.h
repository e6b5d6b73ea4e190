// Numbered error reports and platform diagnostics.
#pragma once

#include <string>

#include "exit_status.h"

// Prints "E%.03d: ", the message and, for a number that stands for a failed
// platform call, the platform's diagnostic; then ends the process with
// status 2.
[[noreturn]] void FailWithError(int number, const char* text = nullptr);
// The same report for a failure that concerns one file, then the stop
// question (yes ends the process with status 2) and, for a failed copy,
// the retry question: true when the user asks to retry the copy, false to
// go on without the file.  A number the table does not give to one file
// ends the process after its report, as FailWithError does.
// reading, where given, is the source a failed copy could not open for
// reading, named after the diagnostic.
bool ReportError(int number, const char* text, const char* reading = nullptr);
// The two halves of a recoverable report, for failures that come together
// (a batch's): each is printed, then the stop question is asked once.
void PrintErrorReport(int number, const char* text, const char* reading = nullptr);
void AskWhetherToStop();
void ShowSystemError(int location);
// The platform's text for its last-error value, empty where it has none.
std::string LastErrorText();
[[noreturn]] void FailWithSystemError(int location);
[[noreturn]] void FailWithCode(int location, unsigned code);

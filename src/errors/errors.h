// Numbered error reports, platform diagnostics, and the exit statuses.
#pragma once

constexpr int ExitNormal = 0;
constexpr int ExitBadSwitch = 1;
constexpr int ExitStopped = 2;   // fatal error, or the user chose to stop
constexpr int ExitHelpQuit = 3;

// Prints "E%.03d: " and the message; for the recoverable numbers returns
// true to retry a copy, false to go on without the file; otherwise ends the
// process with status 2.
bool ReportError(int number, const char* text = nullptr);
// The two halves of a recoverable report, for failures that come together
// (a batch's): each is printed, then the stop question is asked once.
void PrintErrorReport(int number, const char* text);
void AskWhetherToStop();
void ShowSystemError(int location);
[[noreturn]] void FailWithSystemError(int location);
[[noreturn]] void FailWithCode(int location, unsigned code);

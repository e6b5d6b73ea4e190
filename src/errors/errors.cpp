// Numbered error reports, from one table: each number's message, whether
// a failed platform call lies behind it (its diagnostic then follows the
// message) or bad input (none), and whether it concerns one file, so that
// the user may go on (and, for a failed copy, retry).  The callers of those
// report them with ReportError; every other failure ends the run through
// FailWithError, so that a call site shows whether the code after it runs.
#include "errors/errors.h"

#include <cstdlib>

#include "console/console.h"
#include "paths/paths.h"
#include "pattern/pattern.h"
#include "platform/platform.h"

namespace {

// What the one argument of a report is, and how its message takes it.
enum class Argument {
    None,           // the message alone; a text given is not printed
    Text,           // "%s" takes the text
    Path,           // "%s" takes the text, a path: natively the host path follows the diagnostic
    ForPath,        // the message alone, then the text, a path, after the diagnostic
    Number,         // "%d" takes the text read back as a number
    DirectoryCode,  // "%d" takes a code of MakeDirectoryPath; an odd one adds the diagnostic for it
    PatternReason,  // the text is a validator code; the reason for it follows the message
};

struct ErrorEntry {
    int number;          // the number printed as "E%.03d: "
    const char* message;
    Argument argument;
    bool diagnostic;     // a platform call failed: its diagnostic follows the message
    bool recoverable;    // it concerns one file: the user may go on without it
    bool retries;        // a failed copy: the user may retry it
};

constexpr bool Diagnostic = true, NoDiagnostic = false;
constexpr bool Recoverable = true, Fatal = false;
constexpr bool Retries = true, Once = false;

const ErrorEntry kErrors[] = {
    {1, "Unable to change to source directory.\n", Argument::ForPath, Diagnostic, Fatal, Once},
    {2, "File pattern not accepted because\n    ", Argument::PatternReason, NoDiagnostic, Fatal, Once},
    {4, "Destination directory cannot contain an extension.\n", Argument::None, NoDiagnostic, Fatal, Once},
    {5, "File copy failed for %s.\n", Argument::Path, Diagnostic, Recoverable, Retries},
    {7, "File copy failed for %s.\n", Argument::Path, Diagnostic, Recoverable, Retries},
    {8, "File pattern cannot contain a directory.\n", Argument::None, NoDiagnostic, Fatal, Once},
    {9, "Unable to get current source directory.\n", Argument::None, Diagnostic, Fatal, Once},
    {10, "Destination must include a drive and directory.\n", Argument::None, NoDiagnostic, Fatal, Once},
    {11, "Problem deleting source file %s, skipping delete.\n", Argument::Path, Diagnostic, Recoverable, Once},
    {12, "Unable to create destination starting directory, code: %d\n", Argument::DirectoryCode, NoDiagnostic,
     Fatal, Once},
    {13, "Unable to reset file attributes to normal at target for file %s.\n", Argument::Path, Diagnostic,
     Recoverable, Once},
    {14, "Internal error: last slash not found.\n", Argument::None, NoDiagnostic, Fatal, Once},
    {15, "Unable to reset file attributes to normal at source for file %s.\nSkipping Delete attempt.\n",
     Argument::Path, Diagnostic, Recoverable, Once},
    {16, "Unable to create destination subdirectory, code: %d\n", Argument::DirectoryCode, NoDiagnostic, Fatal,
     Once},
    {17, "Unable to get attributes of previously existing destination file %s.\n", Argument::Path, Diagnostic,
     Fatal, Once},
    {18, "Must have date specification for /%s.\n", Argument::Text, NoDiagnostic, Fatal, Once},
    {19, "File Time Conversion Failed.\n", Argument::None, Diagnostic, Fatal, Once},
    {20, "Date out of range or bad format, code:%d.\n", Argument::Number, NoDiagnostic, Fatal, Once},
};

// A number the table lacks keeps the rule by which the numbers were given
// out: odd for a failed platform call, which has a diagnostic.
ErrorEntry FindErrorEntry(int number) {
    for (const ErrorEntry& entry : kErrors)
        if (entry.number == number) return entry;
    return {number, "Unspecified error!\n", Argument::None, number % 2 != 0, Fatal, Once};
}

const char* PatternErrorReason(int code) {
    switch (code) {
        case EscapeAtEnd: return "a liternal escape was found at end of pattern.\n";
        case BadRange: return "of a malformed range in [..] construct.\n";
        case NoClosingBracket: return "of no end bracket in [..] constrict.\n";
        case EmptyClass: return "[..] construct is empty.\n";
        default: return "";
    }
}

int NumberFrom(const char* text) { return text != nullptr ? std::atoi(text) : 0; }

// The message, with its one argument where it takes one.
void PrintMessage(const ErrorEntry& entry, const char* text) {
    switch (entry.argument) {
        case Argument::None:
        case Argument::ForPath:
            platform::Print("%s", entry.message);
            return;
        case Argument::Text:
        case Argument::Path:
            platform::Print(entry.message, text != nullptr ? text : "");
            return;
        case Argument::Number:
            platform::Print(entry.message, NumberFrom(text));
            return;
        case Argument::DirectoryCode:
            platform::Print(entry.message, NumberFrom(text));
            if (DirectoryCallFailed(NumberFrom(text))) ShowSystemError(NumberFrom(text));
            return;
        case Argument::PatternReason:
            platform::Print("%s%s", entry.message, PatternErrorReason(NumberFrom(text)));
            return;
    }
}

// What the report names after its diagnostic: the source that could not
// be read, and the path the report is about as the system was given it,
// where that is not the path printed (natively, a drive path's host path).
void PrintPathsAfter(const ErrorEntry& entry, const char* text, const char* reading) {
    if (reading != nullptr) platform::Print("       reading %s\n", platform::HostPath(reading).c_str());
    if (text == nullptr || text[0] == '\0') return;
    std::string host = platform::HostPath(text);
    if (entry.argument == Argument::ForPath || (entry.argument == Argument::Path && host != text))
        platform::Print("       for %s\n", host.c_str());
}

}  // namespace

void PrintErrorReport(int number, const char* text, const char* reading) {
    const ErrorEntry entry = FindErrorEntry(number);
    platform::Print("E%.03d: ", number);
    PrintMessage(entry, text);
    if (entry.diagnostic) ShowSystemError(number);
    PrintPathsAfter(entry, text, reading);
}

void AskWhetherToStop() {
    if (AskYesNo("\nDo you wish to stop KELVOR?") == 0) platform::ExitProcess(ExitStopped);
}

void FailWithError(int number, const char* text) {
    PrintErrorReport(number, text);
    platform::ExitProcess(ExitStopped);
}

bool ReportError(int number, const char* text, const char* reading) {
    const ErrorEntry entry = FindErrorEntry(number);
    PrintErrorReport(number, text, reading);
    // Only a failure that concerns one file lets the run go on.
    if (!entry.recoverable) platform::ExitProcess(ExitStopped);
    AskWhetherToStop();
    if (!entry.retries) return false;
    return AskYesNo("\nDo you wish to retry the copy?") == 0;
}

void ShowSystemError(int location) {
    // Read first: nothing printed before this may have changed it.
    platform::DWORD value = platform::GetLastError();
    std::string text = LastErrorText();
    platform::Print("Error: %d at location %d\n", static_cast<int>(value), location);
    if (!text.empty()) platform::Print("       %s\n", text.c_str());
}

std::string LastErrorText() {
    std::string text;
    if (!platform::FormatErrorMessage(platform::GetLastError(), &text)) text.clear();
    return text;
}

void FailWithSystemError(int location) {
    ShowSystemError(location);
    platform::ExitProcess(ExitBadSwitch);
}

void FailWithCode(int location, unsigned code) {
    platform::SetLastError(code);
    FailWithSystemError(location);
}

// Numbered error reports.  Odd numbers stand for a failed platform call and
// are followed by the platform's diagnostic; even numbers stand for bad
// input and have none.  A few failures that concern one file let the user
// go on (and, for a failed copy, retry): their callers report them with
// ReportError; every other one ends the run through FailWithError, so that
// a call site shows whether the code after it runs.
#include "errors/errors.h"

#include <cstdlib>

#include "console/console.h"
#include "pattern/pattern.h"
#include "platform/platform.h"

namespace {

// What the one argument of a report is, and how its message takes it.
enum class Argument {
    None,           // the message alone; a text given is not printed
    Text,           // "%s" takes the text
    Number,         // "%d" takes the text read back as a number
    DirectoryCode,  // "%d" takes a code of MakeDirectoryPath; an odd one adds the diagnostic for it
    PatternReason,  // the text is a validator code; the reason for it follows the message
};

struct ErrorEntry {
    int number;         // the number printed as "E%.03d: "
    const char* message;
    Argument argument;
    bool retries;       // a failed copy: the user may retry it
};

const ErrorEntry kErrors[] = {
    {1, "Unable to change to source directory.\n", Argument::None, false},
    {2, "File pattern not accepted because\n    ", Argument::PatternReason, false},
    {4, "Destination directory cannot contain an extension.\n", Argument::None, false},
    {5, "File copy failed for %s.\n", Argument::Text, true},
    {7, "File copy failed for %s.\n", Argument::Text, true},
    {8, "File pattern cannot contain a directory.\n", Argument::None, false},
    {9, "Unable to get current source directory.\n", Argument::None, false},
    {10, "Destination must include a drive and directory.\n", Argument::None, false},
    {11, "Problem deleting source file %s, skipping delete.\n", Argument::Text, false},
    {12, "Unable to create destination starting directory, code: %d\n", Argument::DirectoryCode, false},
    {13, "Unable to reset file attributes to normal at target for file %s.\n", Argument::Text, false},
    {14, "Internal error: last slash not found.\n", Argument::None, false},
    {15, "Unable to reset file attributes to normal at source for file %s.\nSkipping Delete attempt.\n",
     Argument::Text, false},
    {16, "Unable to create destination subdirectory, code: %d\n", Argument::DirectoryCode, false},
    {17, "Unable to get attributes of previously existing destination file %s.\n", Argument::Text, false},
    {18, "Must have date specification for /%s.\n", Argument::Text, false},
    {19, "File Time Conversion Failed.\n", Argument::None, false},
    {20, "Date out of range or bad format, code:%d.\n", Argument::Number, false},
};

const ErrorEntry kUnspecified = {0, "Unspecified error!\n", Argument::None, false};

const ErrorEntry& FindErrorEntry(int number) {
    for (const ErrorEntry& entry : kErrors)
        if (entry.number == number) return entry;
    return kUnspecified;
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
            platform::Print("%s", entry.message);
            return;
        case Argument::Text:
            platform::Print(entry.message, text != nullptr ? text : "");
            return;
        case Argument::Number:
            platform::Print(entry.message, NumberFrom(text));
            return;
        case Argument::DirectoryCode:
            platform::Print(entry.message, NumberFrom(text));
            if (NumberFrom(text) % 2 != 0) ShowSystemError(NumberFrom(text));
            return;
        case Argument::PatternReason:
            platform::Print("%s%s", entry.message, PatternErrorReason(NumberFrom(text)));
            return;
    }
}

}  // namespace

void PrintErrorReport(int number, const char* text) {
    platform::Print("E%.03d: ", number);
    PrintMessage(FindErrorEntry(number), text);
    if (number % 2 != 0) ShowSystemError(number);
}

void AskWhetherToStop() {
    if (AskYesNo("\nDo you wish to stop KELVOR?") == 0) platform::ExitProcess(ExitStopped);
}

void FailWithError(int number, const char* text) {
    PrintErrorReport(number, text);
    platform::ExitProcess(ExitStopped);
}

bool ReportError(int number, const char* text) {
    PrintErrorReport(number, text);
    AskWhetherToStop();
    if (!FindErrorEntry(number).retries) return false;
    return AskYesNo("\nDo you wish to retry the copy?") == 0;
}

void ShowSystemError(int location) {
    // Read first: nothing printed before this may have changed it.
    platform::DWORD value = platform::GetLastError();
    platform::Print("Error: %d at location %d\n", static_cast<int>(value), location);
    std::string text;
    if (platform::FormatErrorMessage(value, &text)) platform::Print("       %s\n", text.c_str());
}

void FailWithSystemError(int location) {
    ShowSystemError(location);
    platform::ExitProcess(ExitBadSwitch);
}

void FailWithCode(int location, unsigned code) {
    platform::SetLastError(code);
    FailWithSystemError(location);
}

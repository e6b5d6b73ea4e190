// Numbered error reports.  Odd numbers stand for a failed platform call and
// are followed by the platform's diagnostic; even numbers stand for bad
// input and have none.  A few failures that concern one file let the user
// go on (and, for a failed copy, retry); every other one ends the run.
#include "errors/errors.h"

#include <cstdlib>

#include "console/console.h"
#include "errors/error_table.h"
#include "pattern/pattern.h"
#include "platform/platform.h"

namespace {

// Every number the program reports, with its message ("%s" takes the text,
// "%d" the text read back as a number).
const ErrorEntry kErrors[] = {
    {1, "Unable to change to source directory.\n", false, false},
    {2, "File pattern not accepted because\n    ", false, false},
    {4, "Destination directory cannot contain an extension.\n", false, false},
    {5, "File copy failed for %s.\n", true, true},
    {7, "File copy failed for %s.\n", true, true},
    {8, "File pattern cannot contain a directory.\n", false, false},
    {9, "Unable to get current source directory.\n", false, false},
    {10, "Destination must include a drive and directory.\n", false, false},
    {11, "Problem deleting source file %s, skipping delete.\n", true, false},
    {12, "Unable to create destination starting directory, code: %d\n", false, false},
    {13, "Unable to reset file attributes to normal at target for file %s.\n", true, false},
    {14, "Internal error: last slash not found.\n", false, false},
    {15, "Unable to reset file attributes to normal at source for file %s.\nSkipping Delete attempt.\n",
     true, false},
    {16, "Unable to create destination subdirectory, code: %d\n", false, false},
    {17, "Unable to get attributes of previously existing destination file %s.\n", false, false},
    {18, "Must have date specification for /%s.\n", false, false},
    {19, "File Time Conversion Failed.\n", false, false},
    {20, "Date out of range or bad format, code:%d.\n", false, false},
};

const ErrorEntry kUnspecified = {0, "Unspecified error!\n", false, false};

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

// Step 2: the message, with its one argument where it takes one.
void PrintMessage(const ErrorEntry& entry, const char* text) {
    const char* argument = text != nullptr ? text : "";
    switch (entry.number) {
        case 2:
            platform::Print("%s%s", entry.message, PatternErrorReason(NumberFrom(text)));
            return;
        case 12:
        case 16:
            platform::Print(entry.message, NumberFrom(text));
            if (NumberFrom(text) % 2 != 0) ShowSystemError(NumberFrom(text));
            return;
        case 20:
            platform::Print(entry.message, NumberFrom(text));
            return;
        case 5: case 7: case 11: case 13: case 15: case 17: case 18:
            platform::Print(entry.message, argument);
            return;
        default:
            platform::Print("%s", entry.message);
    }
}

}  // namespace

const ErrorEntry& FindErrorEntry(int number) {
    for (const ErrorEntry& entry : kErrors)
        if (entry.number == number) return entry;
    return kUnspecified;
}

void PrintErrorReport(int number, const char* text) {
    platform::Print("E%.03d: ", number);
    PrintMessage(FindErrorEntry(number), text);
    if (number % 2 != 0) ShowSystemError(number);
}

void AskWhetherToStop() {
    if (AskYesNo("\nDo you wish to stop KELVOR?") == 0) platform::ExitProcess(ExitStopped);
}

bool ReportError(int number, const char* text) {
    const ErrorEntry& entry = FindErrorEntry(number);
    PrintErrorReport(number, text);
    if (!entry.recoverable) platform::ExitProcess(ExitStopped);
    AskWhetherToStop();
    if (!entry.retries) return false;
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

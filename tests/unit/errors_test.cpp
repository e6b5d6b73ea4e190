// The table of numbered messages: text, diagnostic, and whether the user may
// go on.
#include <gtest/gtest.h>

#include "errors/error_table.h"
#include "errors/errors.h"
#include "platform/platform.h"

namespace {

TEST(ErrorTable, EveryNumberHasItsMessageAndKind) {
    struct Row {
        int number;
        const char* message;
        bool recoverable;
        bool retries;
    };
    const Row rows[] = {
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
        {15, "Unable to reset file attributes to normal at source for file %s.\nSkipping Delete attempt.\n", true,
         false},
        {16, "Unable to create destination subdirectory, code: %d\n", false, false},
        {17, "Unable to get attributes of previously existing destination file %s.\n", false, false},
        {18, "Must have date specification for /%s.\n", false, false},
        {19, "File Time Conversion Failed.\n", false, false},
        {20, "Date out of range or bad format, code:%d.\n", false, false},
        {3, "Unspecified error!\n", false, false},
        {6, "Unspecified error!\n", false, false},
        {21, "Unspecified error!\n", false, false},
    };
    for (const Row& row : rows) {
        const ErrorEntry& entry = FindErrorEntry(row.number);
        EXPECT_STREQ(entry.message, row.message) << row.number;
        EXPECT_EQ(entry.recoverable, row.recoverable) << row.number;
        EXPECT_EQ(entry.retries, row.retries) << row.number;
    }
}

TEST(ReportError, OddNumbersCarryTheDiagnosticAndFatalOnesEndWithStatus2) {
    platform::SetLastError(3);
    EXPECT_EXIT(ReportError(17, "t:\\d\\x"), ::testing::ExitedWithCode(ExitStopped), "");
    EXPECT_EXIT(ReportError(19), ::testing::ExitedWithCode(2), "");
}

TEST(ReportError, PrintsTheNumberedLineThenThePlatformsValueUntouched) {
    ::testing::internal::CaptureStdout();
    platform::SetLastError(5);
    ShowSystemError(5);
    platform::FlushOutput();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.substr(0, out.find('\n')), "Error: 5 at location 5");
    EXPECT_NE(out.find("\n       "), std::string::npos) << out;
}

TEST(FailWithCode, SetsTheCodeAndEndsWithStatus1) {
    EXPECT_EXIT(FailWithCode(101, 87), ::testing::ExitedWithCode(ExitBadSwitch), "");
}

}  // namespace

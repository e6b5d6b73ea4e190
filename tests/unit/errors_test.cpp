// Numbered reports and diagnostics as the user meets them: the lines
// printed, the platform's value in the diagnostic, the questions asked, and
// how the process ends or what the caller is told.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "platform/platform.h"

namespace {

constexpr int kWentOn = 100;  // the report returned false: go on without the file
constexpr int kRetries = 101;  // it returned true: retry the copy

struct Ended {
    int status;
    std::string out;
};

// Runs the report in a child whose standard input holds the keys and then
// ends, and whose standard output is read here; a report that returns
// ends the child with kWentOn or kRetries.
Ended RunReport(const std::function<bool()>& report, const std::string& keys) {
    platform::FlushOutput();
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return {-1, "pipe failed"};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[0]); ::close(in[1]); ::close(out[0]); ::close(out[1]);
        bool retry = report();
        platform::FlushOutput();
        ::_exit(retry ? kRetries : kWentOn);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (!keys.empty() && ::write(in[1], keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        return {-1, "write failed"};
    ::close(in[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// The diagnostic's second line: the platform's own text, whatever it says.
const char kPlatformText[] = "       *";

void ExpectLines(const std::string& out, const std::vector<std::string>& expected) {
    std::vector<std::string> lines = Lines(out);
    bool same = lines.size() == expected.size();
    for (std::size_t i = 0; same && i < lines.size(); ++i)
        same = expected[i] == kPlatformText ? lines[i].rfind("       ", 0) == 0 && lines[i].size() > 7
                                            : expected[i] == lines[i];
    EXPECT_TRUE(same) << "expected:\n" << ::testing::PrintToString(expected) << "\noutput was:\n" << out;
}

enum Call { Fatal, OneFile, Code };

struct Row {
    Call call;                  // FailWithError, ReportError, or FailWithCode(number, lastError)
    int number;
    const char* text;
    platform::DWORD lastError;  // set before the report
    const char* keys;
    std::vector<std::string> out;
    int status;
    const char* reading = nullptr;  // the source a failed copy could not read
};

const std::string kStop = "Do you wish to stop KELVOR?";
const std::string kRetry = "Do you wish to retry the copy?";
const std::string kYes = "Type y for Yes or n for No:  y";
const std::string kNo = "Type y for Yes or n for No:  n";

const Row kRows[] = {
    // Fatal reports end with status 2; odd numbers carry the platform's
    // value, even ones nothing.
    {Fatal, 1, nullptr, 3, "", {"E001: Unable to change to source directory.", "Error: 3 at location 1", kPlatformText},
     ExitStopped},
    {Fatal, 4, nullptr, 3, "", {"E004: Destination directory cannot contain an extension."}, ExitStopped},
    {Fatal, 17, "t:\\d\\x", 5,
     "", {"E017: Unable to get attributes of previously existing destination file t:\\d\\x.", "Error: 5 at location 17",
          kPlatformText},
     ExitStopped},
    {Fatal, 18, "B", 0, "", {"E018: Must have date specification for /B."}, ExitStopped},
    {Fatal, 20, "5", 0, "", {"E020: Date out of range or bad format, code:5."}, ExitStopped},
    {Fatal, 14, "t:\\d", 0, "", {"E014: Internal error: last slash not found."}, ExitStopped},
    {Fatal, 2, "-2", 0, "", {"E002: File pattern not accepted because", "    of a malformed range in [..] construct."},
     ExitStopped},
    {Fatal, 2, "99", 0, "", {"E002: File pattern not accepted because", "    "}, ExitStopped},
    // A directory code is the location of its own diagnostic when odd.
    {Fatal, 12, "3", 5,
     "", {"E012: Unable to create destination starting directory, code: 3", "Error: 5 at location 3", kPlatformText},
     ExitStopped},
    {Fatal, 16, "4", 5, "", {"E016: Unable to create destination subdirectory, code: 4"}, ExitStopped},
    {Fatal, 6, nullptr, 0, "", {"E006: Unspecified error!"}, ExitStopped},
    {Fatal, 21, nullptr, 2, "", {"E021: Unspecified error!", "Error: 2 at location 21", kPlatformText}, ExitStopped},
    // A failed copy asks whether to stop, then whether to retry.
    {OneFile, 5, "t:\\d\\a", 112, "nn",
     {"E005: File copy failed for t:\\d\\a.", "Error: 112 at location 5", kPlatformText, "", kStop, kNo, "", "", kRetry,
      kNo, ""},
     kWentOn},
    {OneFile, 7, "t:\\d\\a", 5, "ny",
     {"E007: File copy failed for t:\\d\\a.", "Error: 5 at location 7", kPlatformText, "", kStop, kNo, "", "", kRetry,
      kYes, ""},
     kRetries},
    {OneFile, 5, "t:\\d\\a", 5, "y",
     {"E005: File copy failed for t:\\d\\a.", "Error: 5 at location 5", kPlatformText, "", kStop, kYes, ""},
     ExitStopped},
    // Other failures that concern one file ask only whether to stop.
    {OneFile, 11, "t:\\s\\a", 5, "n",
     {"E011: Problem deleting source file t:\\s\\a, skipping delete.", "Error: 5 at location 11", kPlatformText, "",
      kStop, kNo, ""},
     kWentOn},
    {OneFile, 15, "t:\\s\\a", 5, "n",
     {"E015: Unable to reset file attributes to normal at source for file t:\\s\\a.", "Skipping Delete attempt.",
      "Error: 5 at location 15", kPlatformText, "", kStop, kNo, ""},
     kWentOn},
    // The source directory follows the diagnostic: natively the host path
    // of a drive path (z: is the host's root here), else the path itself.
    {Fatal, 1, "z:\\tmp\\nosuch", 2, "",
     {"E001: Unable to change to source directory.", "Error: 2 at location 1", kPlatformText, "       for /tmp/nosuch"},
     ExitStopped},
    {Fatal, 1, "q:\\src", 3, "",
     {"E001: Unable to change to source directory.", "Error: 3 at location 1", kPlatformText, "       for q:\\src"},
     ExitStopped},
    // A report about a file names its host path natively, and a source
    // that could not be read before it.
    {OneFile, 11, "z:\\s\\a", 5, "n",
     {"E011: Problem deleting source file z:\\s\\a, skipping delete.", "Error: 5 at location 11", kPlatformText,
      "       for /s/a", "", kStop, kNo, ""},
     kWentOn},
    {OneFile, 5, "z:\\d\\a", 5, "nn",
     {"E005: File copy failed for z:\\d\\a.", "Error: 5 at location 5", kPlatformText, "       reading /s/a",
      "       for /d/a", "", kStop, kNo, "", "", kRetry, kNo, ""},
     kWentOn, "z:\\s\\a"},
    // Input that ends answers each question n, in one line.
    {OneFile, 7, "t:\\d\\a", 5, "",
     {"E007: File copy failed for t:\\d\\a.", "Error: 5 at location 7", kPlatformText, "", kStop,
      "Type y for Yes or n for No:  ", "        No key can be read: answered n.", "", kRetry,
      "Type y for Yes or n for No:  ", "        No key can be read: answered n."},
     kWentOn},
    // A failure the table does not give to one file ends the run, however
    // it is reported: no question is asked.
    {OneFile, 17, "t:\\d\\a", 5, "n",
     {"E017: Unable to get attributes of previously existing destination file t:\\d\\a.", "Error: 5 at location 17",
      kPlatformText},
     ExitStopped},
    // The argument parser's end: the diagnostic alone, status 1.
    {Code, 101, nullptr, 87, "", {"Error: 87 at location 101", kPlatformText}, ExitBadSwitch},
};

TEST(ErrorReports, PrintTheirLinesAskTheirQuestionsAndEndAsTheirKindDoes) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(::testing::Message() << "error " << row.number << " keys \"" << row.keys << "\"");
        Ended ended = RunReport(
            [&row] {
                platform::SetLastError(row.lastError);
                if (row.call == Fatal) FailWithError(row.number, row.text);
                if (row.call == Code) FailWithCode(row.number, row.lastError);
                return ReportError(row.number, row.text, row.reading);
            },
            row.keys);
        EXPECT_EQ(ended.status, row.status) << ended.out;
        ExpectLines(ended.out, row.out);
    }
}

}  // namespace

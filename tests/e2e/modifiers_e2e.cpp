// Switches on real test runs: the date bounds against files written either
// side of midnight UTC, the failures of the switch parser and of the date
// lookup, the lone switch, the single-directory walk and MatchAll.
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::ExpectLines;

// Runs the program with a source and a pattern but no destination, then checks its exit status and
// printed lines. TestRun builds the arguments, the harness's Run executes them, and Found or
// ExpectSwitchDiagnostic supplies what the output is held against. Tests with several cases loop
// over a table and reuse the same source files for each row, which works because a test run leaves
// them in place. The files are written with the one-byte content "x", and Found's byte total
// depends on that.
class Modifiers : public e2e::Case {
protected:
    std::vector<std::string> TestRun(const std::vector<std::string>& switches, const char* pattern = "*.*") {
        // Switches follow the pattern directly, so the first one lands as argument 3, where a
        // moving run has its destination.
        std::vector<std::string> args = {Drive("src"), pattern};
        args.insert(args.end(), switches.begin(), switches.end());
        return args;
    }

    // The lines of a test run that finds these files out of `visited` entries.
    std::vector<std::string> Found(const std::vector<std::string>& names, int visited) const {
        std::vector<std::string> lines;
        for (const std::string& name : names) lines.push_back(Drive("src/" + name) + " *FOUND*");
        // A run that finds nothing is expected to print nothing at all, not even a summary, so
        // visited is ignored here.
        if (names.empty()) return lines;
        lines.push_back("");
        // The number of names doubles as the byte total: two files of one byte give "2 bytes". A
        // test that writes longer content can't use this helper as it is.
        lines.push_back(e2e::Summary(visited, names.size(), std::to_string(names.size()) + " bytes", "found"));
        return lines;
    }

    // The parser's end: the diagnostic, the platform's text for it, status 1.
    void ExpectSwitchDiagnostic(const e2e::RunResult& r, const std::string& diagnostic) const {
        EXPECT_EQ(r.status, 1);
        std::vector<std::string> lines = e2e::Lines(r.out);
        // Guards the indexing below. A failure leaves only this helper, so the caller's loop goes
        // on to its next row.
        ASSERT_EQ(lines.size(), 2u) << r.out;
        EXPECT_EQ(lines[0], diagnostic);
        // The text differs by platform, so only its shape is checked: seven spaces of indent and
        // something after them.
        EXPECT_TRUE(lines[1].starts_with("       ") && lines[1].size() > 7) << lines[1];
    }
};

// 11001 whole days after 1970-01-01, so it falls exactly on a midnight.
constexpr std::int64_t k2000Feb14 = 950486400;  // 00:00 UTC
constexpr std::int64_t kDay = 86400;

TEST_P(Modifiers, DateBoundsSelectFromDUpToButExcludingB) {
    Write("src/feb13.txt", "x");
    Write("src/feb14.txt", "x");
    Write("src/feb15.txt", "x");
    // 23:59 on the 13th, the last minute before the D bound.
    SetTime("src/feb13.txt", k2000Feb14 - 60);
    SetTime("src/feb14.txt", k2000Feb14);
    // Exactly the midnight that /b:2000-2-15 names, so the third row fails if B ever includes its
    // own bound.
    SetTime("src/feb15.txt", k2000Feb14 + kDay);
    struct Row {
        std::vector<std::string> switches;
        std::vector<std::string> found;
    };
    // Equal bounds leave an empty range, and a later /d- drops the D bound again. The fourth row
    // also covers the dash, capital letters and B given before D.
    const Row rows[] = {
        {{"/d:2000-2-14"}, {"feb14.txt", "feb15.txt"}},
        {{"/b:2000-2-14"}, {"feb13.txt"}},
        {{"/d:2000-2-14", "/b:2000-2-15"}, {"feb14.txt"}},
        {{"-B:2000-2-15", "-D:2000-2-13"}, {"feb13.txt", "feb14.txt"}},
        {{"/d:2000-2-14", "/b:2000-2-14"}, {}},
        {{"/d:2000-2-14", "/d-"}, {"feb13.txt", "feb14.txt", "feb15.txt"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.switches));
        auto r = Run(TestRun(row.switches));
        EXPECT_EQ(r.status, 0);
        // All three files count as visited even when the dates reject them.
        ExpectLines(r.out, Found(row.found, 3));
    }
}

TEST_P(Modifiers, MissingOrBadDatesEndTheRunWithStatus2) {
    Write("src/a.txt", "x");
    struct Row {
        std::vector<std::string> switches;
        const char* out;
    };
    // In the third row the bare /d comes first and is still reported, though a valid /d follows
    // it.
    const Row rows[] = {
        {{"/d"}, "E018: Must have date specification for /D.\n"},
        {{"/b:"}, "E018: Must have date specification for /B.\n"},
        {{"/d", "/d:2000-1-1"}, "E018: Must have date specification for /D.\n"},
        {{"/d:2000-13-1"}, "E020: Date out of range or bad format, code:3.\n"},
        {{"/b:2000-2-14x"}, "E020: Date out of range or bad format, code:6.\n"},
        // A bad D date leaves B unexamined: no E018 for the missing B date.
        {{"/b", "/d:2000-1-32"}, "E020: Date out of range or bad format, code:5.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.switches));
        auto r = Run(TestRun(row.switches));
        EXPECT_EQ(r.status, 2);
        // The whole output is compared, so a listing or summary after the diagnostic would fail
        // the row.
        EXPECT_EQ(r.out, row.out);
    }
}

// A day the month does not have, leap years counted, is refused alike on
// both builds, whatever the platform's own conversion would take.
TEST_P(Modifiers, DateTheCalendarLacksIsAFailedConversion) {
    Write("src/a.txt", "x");
    // 1900 and 2100 divide by 100 but not by 400, so they have no 29 February. The last date is a
    // real day, but it lies before 1601, where Windows file times begin.
    for (const char* date : {"/d:2000-2-30", "/d:1900-2-29", "/d:2001-2-29", "/b:2100-2-29", "/d:2000-4-31",
                             "/d:1600-1-1"}) {
        SCOPED_TRACE(date);
        auto r = Run(TestRun({date}));
        EXPECT_EQ(r.status, 2);
        std::vector<std::string> lines = e2e::Lines(r.out);
        // The third line is counted but its text is not compared.
        ASSERT_EQ(lines.size(), 3u) << r.out;
        EXPECT_EQ(lines[0], "E019: File Time Conversion Failed.");
        EXPECT_EQ(lines[1], "Error: 87 at location 19");
    }
    for (const char* date : {"/d:2000-2-29", "/d:2004-2-29", "/b:2000-4-30"}) {
        SCOPED_TRACE(date);
        // The added B bound lies far ahead, so a file written just now passes the /d rows. In the
        // /b row the first B holds: if the later one replaced it, a.txt would be found.
        auto r = Run(TestRun({date, "/b:5000-1-1"}));
        EXPECT_EQ(r.status, 0);
        ExpectLines(r.out, std::string(date).starts_with("/d") ? Found({"a.txt"}, 1) : Found({}, 1));
    }
}

TEST_P(Modifiers, BadSwitchArgumentsEndWithTheirLocationOnly) {
    Write("src/a.txt", "x");
    struct Row {
        std::vector<std::string> args;
        const char* diagnostic;
    };
    // An argument that is not a switch gives 160 at location 100, an unaccepted switch 87 at
    // location 101. The last two rows show the same result when it is the sole argument.
    const Row rows[] = {
        {TestRun({"/6"}), "Error: 87 at location 101"},
        {TestRun({"/c", "/5", "/x", "-"}), "Error: 87 at location 101"},
        {TestRun({"/c", "c:\\x"}), "Error: 160 at location 100"},
        {{"c:\\x"}, "Error: 160 at location 100"},
        {{"/6"}, "Error: 87 at location 101"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        ExpectSwitchDiagnostic(Run(row.args), row.diagnostic);
    }
}

TEST_P(Modifiers, LoneTEndsSilently) {
    for (const char* lone : {"/t", "-T"}) {
        SCOPED_TRACE(lone);
        auto r = Run({lone});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
    }
}

TEST_P(Modifiers, SingleDirectoryStaysAtTheTopButCountsSubdirectories) {
    Write("src/a.txt", "x");
    Write("src/sub/b.txt", "x");
    Mkdir("src/sub/deeper");
    auto r = Run(TestRun({"/1"}));
    EXPECT_EQ(r.status, 0);
    // The two visited entries are a.txt and the directory sub. Entering sub would add b.txt and
    // deeper, making four.
    ExpectLines(r.out, Found({"a.txt"}, 2));
}

TEST_P(Modifiers, MatchAllSelectsEveryNameAndCanBeCleared) {
    Write("src/a.txt", "x");
    Write("src/noext", "x");
    struct Row {
        const char* pattern;
        std::vector<std::string> switches;
        std::vector<std::string> found;
    };
    // With /3 even *.bak takes both files. Once /3- clears it, *.* needs a real dot and noext
    // drops out. The last row shows that a later /3 turns it on again.
    const Row rows[] = {
        {"*.bak", {"/3"}, {"a.txt", "noext"}},
        {"*.*", {}, {"a.txt", "noext"}},
        {"*.*", {"/3-"}, {"a.txt"}},
        {"*.*", {"/3-", "/3"}, {"a.txt", "noext"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pattern + ::testing::PrintToString(row.switches));
        auto r = Run(TestRun(row.switches, row.pattern));
        EXPECT_EQ(r.status, 0);
        ExpectLines(r.out, Found(row.found, 2));
    }
}

TEST_P(Modifiers, SwitchAsArgument3MakesATestRun) {
    Write("src/a.txt", "x");
    auto r = Run(TestRun({"/c"}));
    EXPECT_EQ(r.status, 0);
    ExpectLines(r.out, Found({"a.txt"}, 1));
    // The listing alone would not prove that the file stayed at the source.
    EXPECT_TRUE(Exists("src/a.txt"));
}

KELVOR_E2E_SUITE(Modifiers);

}  // namespace

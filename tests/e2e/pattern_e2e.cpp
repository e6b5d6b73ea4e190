// Test runs that select files by wildcard patterns, letter case folded for
// A..Z only, characters beyond ASCII taken whole, and malformed patterns
// refused with their reason.
#include "harness.h"

namespace {

class Pattern : public e2e::Case {
protected:
    void SetUp() override {
        e2e::Case::SetUp();
        for (const char* name : {".bak", "A", "autoexec.bat", "bak", "budget2024.xls", "Charts.doc", "delta.txt",
                                 "file.t~", "file.tx~", "notes.bak2", "OLD.BAK", "report.bak", "x.abc~", "adir/z.bak",
                                 "sub/archive.bak", "sub/Backup.TX~", "sub/zeta"})
            Write(std::string("src/") + name, "1");
    }

    // A test run of the pattern over dir lists exactly these files (below
    // dir, each one byte long, in listing order) out of
    // visited entries.
    void ExpectFound(const std::string& dir, const char* pattern, const std::vector<std::string>& found,
                     int visited, const e2e::RunOptions& options = {}) const {
        SCOPED_TRACE(pattern);
        auto r = Run({Drive(dir), pattern}, options);
        EXPECT_EQ(r.status, 0);
        std::vector<std::string> expected;
        for (const std::string& f : found) expected.push_back(Drive(dir + "/" + f) + " *FOUND*");
        expected.push_back("");
        expected.push_back(e2e::Summary(visited, found.size(), std::to_string(found.size()) + " bytes", "found"));
        e2e::ExpectLines(r.out, expected);
    }
};

TEST_P(Pattern, SelectsExactlyTheMatchingFiles) {
    struct Row {
        const char* pattern;
        std::vector<std::string> found;
    };
    const Row rows[] = {
        {"*.bak", {".bak", "adir/z.bak", "OLD.BAK", "report.bak", "sub/archive.bak"}},
        {"[a-c]*", {"A", "autoexec.bat", "bak", "budget2024.xls", "Charts.doc", "sub/archive.bak", "sub/Backup.TX~"}},
        {"*.??~", {"file.tx~", "sub/Backup.TX~"}},
        {"a*", {"A", "autoexec.bat", "sub/archive.bak"}},
    };
    for (const Row& row : rows) ExpectFound("src", row.pattern, row.found, 19);
}

TEST_P(Pattern, MalformedPatternEndsWithError2AndItsReason) {
    struct Row {
        const char* pattern;
        const char* reason;
    };
    const Row rows[] = {
        {"[a-]", "of a malformed range in [..] construct."},
        {"x[ab", "of no end bracket in [..] constrict."},
        {"[]", "[..] construct is empty."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pattern);
        auto r = Run({Drive("src"), row.pattern});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, std::string("E002: File pattern not accepted because\n    ") + row.reason + "\n");
    }
}

// Names are UTF-8 on both builds: "?", a set and a range take one
// character of however many bytes, and case folds for A..Z alone.
TEST_P(Pattern, CharactersBeyondAsciiAreOneCharacterEach) {
    // Wine reads host names in the locale's character set.
    const e2e::RunOptions utf8{.env = {"LC_ALL=C.UTF-8"}};
    const std::vector<std::string> all = {"e.txt", "naive.txt", "na\u00efve caf\u00e9.txt", "\u00c9.txt",
                                          "\u00e9.txt", "\u20ac.txt", "\U0001F600.txt"};
    for (const std::string& name : all) Write("utf8/" + name, "1");
    struct Row {
        const char* pattern;
        std::vector<std::string> found;  // in listing order
    };
    const Row rows[] = {
        {"na?ve*", {"naive.txt", "na\u00efve caf\u00e9.txt"}},
        {"?.txt", {"e.txt", "\u00c9.txt", "\u00e9.txt", "\u20ac.txt", "\U0001F600.txt"}},
        {"[\u00e9]*", {"\u00e9.txt"}},
        {"[\u00e0-\u00ef].txt", {"\u00e9.txt"}},
        {"[!e\u00e9]?txt", {"\u00c9.txt", "\u20ac.txt", "\U0001F600.txt"}},
        {"\u00c9*", {"\u00c9.txt"}},  // no folding beyond A..Z
        {"*\u00e9*", {"na\u00efve caf\u00e9.txt", "\u00e9.txt"}},
    };
    for (const Row& row : rows) ExpectFound("utf8", row.pattern, row.found, static_cast<int>(all.size()), utf8);
}

KELVOR_E2E_SUITE(Pattern);

}  // namespace

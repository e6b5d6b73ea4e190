// Test runs that select files by wildcard patterns, letter case folded for
// A..Z only, and malformed patterns refused with their reason.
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
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pattern);
        auto r = Run({Drive("src"), row.pattern});
        EXPECT_EQ(r.status, 0);
        std::vector<std::string> expected;
        for (const std::string& f : row.found) expected.push_back(Drive("src/" + f) + " *FOUND*");
        expected.push_back("");
        expected.push_back("Out of 19 files (0K), " + std::to_string(row.found.size()) + " files with " +
                           std::to_string(row.found.size()) + " bytes were found.");
        e2e::ExpectLines(GetParam(), r.out, expected);
    }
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

KELVOR_E2E_SUITE(Pattern);

}  // namespace

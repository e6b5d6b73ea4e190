// Path forming and the selection of walked entries.
#include <gtest/gtest.h>

#include <cstring>

#include "run/run.h"
#include "transfer/transfer.h"
#include "transfer/transfer_steps.h"

namespace {

using platform::WIN32_FIND_DATAA;

// With strip set, "Backup of " goes from the last component only: "Backup of x\Backup of y" keeps
// its directory name and ends in y. A root that already ends in a backslash gets no second one.
TEST(JoinPath, JoinsWithOneBackslashAndDropsTheBackupPrefixOfTheNameOnly) {
    struct Row {
        const char* root;
        const char* rel;
        bool strip;
        const char* out;
    };
    const Row rows[] = {
        {"c:\\work", "a.txt", false, "c:\\work\\a.txt"},
        {"c:\\", "a.txt", false, "c:\\a.txt"},
        {"c:\\work\\", "sub\\a.txt", false, "c:\\work\\sub\\a.txt"},
        {"a:\\b", "Backup of report.doc", true, "a:\\b\\report.doc"},
        {"a:\\b", "x\\y\\Backup of report.doc", true, "a:\\b\\x\\y\\report.doc"},
        {"a:\\b", "Backup of x\\Backup of y", true, "a:\\b\\Backup of x\\y"},
    };
    for (const Row& row : rows) {
        std::string out;
        EXPECT_TRUE(JoinPath(out, row.root, row.rel, row.strip));
        EXPECT_EQ(out, row.out);
    }
}

TEST(JoinPath, RefusesAResultBeyondThePathLimit) {
    std::string out;
    std::string rel(platform::kMaxPath - 8, 'x');
    EXPECT_FALSE(JoinPath(out, "c:\\work", rel.c_str(), false));
    EXPECT_TRUE(JoinPath(out, "c:\\", std::string(platform::kMaxPath - 5, 'x').c_str(), false));
}

// A shared prefix is not enough: a:\backup2 begins with a:\backup but lies outside it. Slash and
// backslash count as the same separator, and a root may end in one.
TEST(SameOrInside, MatchesWholeComponentsOnly) {
    struct Row {
        const char* path;
        const char* root;
        bool inside;
    };
    const Row rows[] = {
        {"a:\\backup\\x.txt", "a:\\backup", true},   {"a:\\backup", "a:\\backup", true},
        {"a:\\backup2\\x.txt", "a:\\backup", false}, {"a:\\back", "a:\\backup", false},
        {"a:\\x.txt", "a:\\", true},                 {"a:/backup/x", "a:\\backup\\", true},
        {"\\tmp\\x", "\\", true},
    };
    for (const Row& row : rows) EXPECT_EQ(SameOrInside(row.path, row.root), row.inside) << row.path << " in " << row.root;
}

// A file left behind counts once however many lines name it, and a
// listing, which leaves everything by request, counts nothing.
TEST(CountLeftBehind, CountsEachFileOnceAndNothingInAListing) {
    // runState is shared by the whole program, so it is copied here and put back at the end. The
    // EXPECT checks between do not leave the test when they fail, so the restore is still reached.
    RunState saved = runState;
    runState.destRoot = "a:\\backup";
    // The length of "a:\backup", which has to agree with destRoot.
    runState.destLength = 9;
    runState.modifiers = 0;
    runState.leftCount = 0;
    CountLeftBehind("c:\\work\\a.txt");
    CountLeftBehind("c:\\work\\b.txt");
    CountLeftBehind("c:\\work\\a.txt");
    EXPECT_EQ(runState.leftCount, 2u);
    runState.modifiers = ListOnly;
    CountLeftBehind("c:\\work\\c.txt");
    EXPECT_EQ(runState.leftCount, 2u);
    runState.modifiers = 0;
    // With a destination length of zero nothing is counted either, even for a new name and with no
    // listing asked for.
    runState.destLength = 0;
    CountLeftBehind("c:\\work\\d.txt");
    EXPECT_EQ(runState.leftCount, 2u);
    runState = saved;
}

// One case for VisitEntry: the entry as the walk would hand it over, the modifiers in force, and
// the output, return value and count expected.
struct Selection {
    const char* shows;        // the row's name: what it shows
    const char* name;
    platform::DWORD attributes;
    // The upper 32 bits of the size; 1 here means at least 4 GiB.
    platform::DWORD sizeHigh;
    std::uint64_t lastWrite;  // 100-ns units
    ModifierSet modifiers;
    const char* out;          // what VisitEntry prints, "%" standing for the full source path
    // Expected return value, which is separate from whether the file was taken: under
    // SingleDirectory a found file gives 0 and still counts as done.
    int result;
    std::uint32_t done;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; without
// it a failure would show the struct's raw bytes.
void PrintTo(const Selection& s, std::ostream* os) { *os << s.shows; }

class VisitEntryTest : public ::testing::TestWithParam<Selection> {};

TEST_P(VisitEntryTest, CountsEveryEntryThenFiltersInOrder) {
    const Selection& s = GetParam();
    // Starts each case from fresh counters, which the exact counts checked below depend on.
    runState = RunState{};
    runState.sourceRoot = "c:\\src";
    runState.pattern = "*.bak";
    runState.modifiers = s.modifiers;
    // The two bounds form a half-open span: 1000 is found and 999 is not, 1999 is found and 2000
    // is not.
    runState.notBefore = {1000, 0};
    runState.notOnOrAfter = {2000, 0};
    WIN32_FIND_DATAA record{};
    record.dwFileAttributes = s.attributes;
    record.nFileSizeHigh = s.sizeHigh;
    record.nFileSizeLow = 7;
    // Splits the 64-bit time into low and high halves; the first cast keeps the low 32 bits, so
    // 1500 becomes {1500, 0}.
    record.ftLastWriteTime = {static_cast<platform::DWORD>(s.lastWrite), static_cast<platform::DWORD>(s.lastWrite >> 32)};
    std::strcpy(record.cFileName, s.name);
    std::string rel = std::string("sub\\") + s.name;
    ::testing::internal::CaptureStdout();
    int result = VisitEntry(0, rel.c_str(), &record);
    // Must come before the capture is read, so that output still buffered by the platform layer is
    // part of it.
    platform::FlushOutput();
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string expected = s.out;
    // For a.bak the mark becomes c:\src\sub\a.bak. Rows that expect no output have no mark and
    // stay empty.
    if (std::size_t at = expected.find('%'); at != std::string::npos) expected.replace(at, 1, "c:\\src\\" + rel);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(result, s.result);
    // The entry is counted as visited in every row, directories and skipped files included, so the
    // counting cannot depend on the filters.
    EXPECT_EQ(runState.visitedCount, 1u);
    EXPECT_EQ(runState.visitedBytes, 7);
    EXPECT_EQ(runState.doneCount, s.done);
}

constexpr platform::DWORD kNormal = platform::FILE_ATTRIBUTE_NORMAL;
constexpr platform::DWORD kDir = platform::FILE_ATTRIBUTE_DIRECTORY;

// The system attribute stops a file but not a directory, and a directory is not taken even when
// its name matches the pattern. The last argument names each test after its row, so the names must
// be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Filters, VisitEntryTest, ::testing::Values(
    Selection{"MatchingFileIsFound", "a.bak", kNormal, 0, 1500, 0, "% *FOUND*\n", 1, 1},
    Selection{"MatchIgnoresCase", "A.BAK", kNormal, 0, 1500, 0, "% *FOUND*\n", 1, 1},
    Selection{"OtherNameIsPassedOver", "a.txt", kNormal, 0, 1500, 0, "", 1, 0},
    Selection{"MatchAllSelectsAnyName", "a.txt", kNormal, 0, 1500, MatchAll, "% *FOUND*\n", 1, 1},
    Selection{"DirectoryIsEnteredNotTaken", "x.bak", kDir, 0, 1500, 0, "", 1, 0},
    Selection{"SingleDirectoryEntersNoDirectory", "x.bak", kDir, 0, 1500, SingleDirectory, "", 0, 0},
    Selection{"SystemHiddenDirectoryIsEntered", "x.bak",
              kDir | platform::FILE_ATTRIBUTE_SYSTEM | platform::FILE_ATTRIBUTE_HIDDEN, 0, 1500, 0, "", 1, 0},
    Selection{"FileOf4GiBOrMoreIsSkippedAsHuge", "a.bak", kNormal, 1, 1500, 0,
              "Source file % is huge!! ***********SKIPPING!!\n", 1, 0},
    Selection{"TemporaryFileIsSkippedAsUnavailable", "a.bak", platform::FILE_ATTRIBUTE_TEMPORARY, 0, 1500, 0,
              "Data in file % in unavailable!! ***********SKIPPING!!\n", 1, 0},
    Selection{"OfflineFileIsSkippedAsUnavailable", "a.bak", platform::FILE_ATTRIBUTE_OFFLINE, 0, 1500, 0,
              "Data in file % in unavailable!! ***********SKIPPING!!\n", 1, 0},
    Selection{"SystemFileIsSkipped", "a.bak", platform::FILE_ATTRIBUTE_SYSTEM, 0, 1500, 0,
              "Not moving system file % ***********SKIPPING!!\n", 1, 0},
    Selection{"HiddenFileIsFound", "a.bak", platform::FILE_ATTRIBUTE_HIDDEN, 0, 1500, 0, "% *FOUND*\n", 1, 1},
    Selection{"WrittenBeforeTheFromDayIsPassedOver", "a.bak", kNormal, 0, 999, WrittenFrom, "", 1, 0},
    Selection{"WrittenAtTheFromDayIsFound", "a.bak", kNormal, 0, 1000, WrittenFrom, "% *FOUND*\n", 1, 1},
    Selection{"WrittenAtTheBeforeDayIsPassedOver", "a.bak", kNormal, 0, 2000, WrittenBefore, "", 1, 0},
    Selection{"WrittenJustBeforeTheBeforeDayIsFound", "a.bak", kNormal, 0, 1999, WrittenBefore | WrittenFrom,
              "% *FOUND*\n", 1, 1},
    Selection{"SingleDirectoryStillFindsFiles", "a.bak", kNormal, 0, 1500, SingleDirectory, "% *FOUND*\n", 0, 1}),
    [](const ::testing::TestParamInfo<Selection>& info) { return std::string(info.param.shows); });

}  // namespace

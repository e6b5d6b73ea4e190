// Test runs: a source and a pattern, no destination; the program lists
// what it would move and ends with the summary line.
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

using e2e::ExpectLines;
using e2e::RunOptions;

// Adds nothing to the shared case: TEST_P needs a fixture type, and its name groups these tests
// into a suite of their own.
class TestRun : public e2e::Case {};

// The first figure of the summary counts directories too: three files plus src/empty and src/sub
// make 5. The 15 bytes round down to 0K there but are printed exactly in the second figure.
TEST_P(TestRun, ListsEveryFileWithItsFullPathAndTheSummary) {
    Write("src/a.txt", "12345");
    Write("src/B.txt", "");
    Write("src/sub/c.bak", "1234567890");
    Mkdir("src/empty");
    auto r = Run({Drive("src"), "*.*"});
    EXPECT_EQ(r.status, 0);
    ExpectLines(r.out,
                {Drive("src/a.txt") + " *FOUND*", Drive("src/B.txt") + " *FOUND*",
                 Drive("src/sub/c.bak") + " *FOUND*", "",
                 "Out of 5 files (0K), 3 files with 15 bytes were found."});
}

// Names come in the order of their upper-cased forms, as NTFS lists them:
// "[" and "_" lie after "Z" and before "a" only in lower case.
TEST_P(TestRun, ListingOrderIsThatOfUpperCasedNames) {
    // Created out of order, so the expected list cannot come from creation order. Upper-casing
    // puts b.txt before B1.txt, since "." sorts below "1".
    for (const char* name : {"_x.txt", "[q.txt", "b.txt", "Z.txt", "a.txt", "B1.txt"})
        Write(std::string("src/") + name, "");
    auto r = Run({Drive("src"), "*.*"});
    EXPECT_EQ(r.status, 0);
    ExpectLines(r.out,
                {Drive("src/a.txt") + " *FOUND*", Drive("src/b.txt") + " *FOUND*", Drive("src/B1.txt") + " *FOUND*",
                 Drive("src/Z.txt") + " *FOUND*", Drive("src/[q.txt") + " *FOUND*", Drive("src/_x.txt") + " *FOUND*",
                 "", "Out of 6 files (0K), 6 files with 0 bytes were found."});
}

// A directory alone is no find: the output must be wholly empty, without even the blank line that
// precedes a summary, and the status is still 0.
TEST_P(TestRun, NothingFoundPrintsNoSummary) {
    Mkdir("src/sub");
    auto r = Run({Drive("src"), "*.*"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

// Visited bytes are always whole K, rounded down; done bytes up to 7000
// stay bytes.
TEST_P(TestRun, SummaryFiguresKeep7000BytesAndGroupThousands) {
    struct Row {
        std::uint64_t size;
        const char* summary;
    };
    // Either side of the limit: 7000 / 1024 is 6.8, so 6K visited, while the found figure stays
    // 7,000 bytes; one byte more turns that into 6K as well. 1234567 / 1024 is 1205.6, printed as
    // 1,205K.
    const Row rows[] = {
        {1023, "Out of 1 files (0K), 1 files with 1,023 bytes were found."},
        {7000, "Out of 1 files (6K), 1 files with 7,000 bytes were found."},
        {7001, "Out of 1 files (6K), 1 files with 6K were found."},
        {1234567, "Out of 1 files (1,205K), 1 files with 1,205K were found."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        // Each row resizes the same file, which a listing leaves in place, so the count stays 1.
        WriteSized("src/f.bin", row.size);
        auto r = Run({Drive("src"), "*.*"});
        EXPECT_EQ(r.status, 0);
        ExpectLines(r.out, {Drive("src/f.bin") + " *FOUND*", "", row.summary});
    }
}

TEST_P(TestRun, SourceOfDotIsTheStartDirectory) {
    Write("src/x.txt", "x");
    auto r = Run({".", "*.*"}, RunOptions{.cwd = "src"});
    EXPECT_EQ(r.status, 0);
    // Stops the test here on empty output, since front() below needs at least one line.
    ASSERT_FALSE(r.out.empty());
    std::string first = e2e::Lines(r.out).front();
    // Under Wine the start directory may be named through z: rather than t:.
    EXPECT_TRUE(first == Drive("src/x.txt") + " *FOUND*" ||
                (Wine() && first.ends_with(caseName + "\\src\\x.txt *FOUND*")))
        << first;
}

TEST_P(TestRun, RelativeAndTrailingBackslashSourcesNameFilesByAbsolutePaths) {
    Write("src/sub/x.txt", "x");
    auto relative = Run({"sub", "*.*"}, RunOptions{.cwd = "src"});
    auto parent = Run({"..\\src\\sub", "*.*"}, RunOptions{.cwd = "src"});
    auto trailing = Run({Drive("src") + "\\", "*.*"});
    EXPECT_EQ(e2e::Lines(trailing.out).front(), Drive("src/sub/x.txt") + " *FOUND*");
    // Only these two depend on how the start directory is named, so they get the looser check
    // under Wine; the trailing backslash run was given a full path and must match exactly.
    for (const auto& r : {relative, parent}) {
        std::string first = e2e::Lines(r.out).front();
        EXPECT_TRUE(first == Drive("src/sub/x.txt") + " *FOUND*" ||
                    (Wine() && first.ends_with(caseName + "\\src\\sub\\x.txt *FOUND*")))
            << first;
    }
}

TEST_P(TestRun, FileOf4GiBIsHugeAndSkipped) {
    // 4 GiB is 2 to the 32nd, one more than 32 bits can hold; the ull suffix keeps the shift
    // itself from overflowing an int. The skipped file counts among the 2 visited, but its size
    // stays out of the K figure, which would otherwise be 4,194,304K.
    WriteSized("src/big.bin", 4ull << 30);
    Write("src/small.txt", "s");
    auto r = Run({Drive("src"), "*.*"});
    ExpectLines(r.out,
                {"Source file " + Drive("src/big.bin") + " is huge!! ***********SKIPPING!!",
                 Drive("src/small.txt") + " *FOUND*", "", "Out of 2 files (0K), 1 files with 1 bytes were found."});
}

// Links are found as the links themselves, never entered; a FIFO is a
// system file.
TEST_P(TestRun, LinksAreFoundAsLinksAndFifosAreSystemFiles) {
    if (Wine()) GTEST_SKIP() << "the host's links and FIFOs are the POSIX build's concern";
    Write("src/real/inside.txt", "i");
    ASSERT_EQ(::symlink(Host("src/real").c_str(), Host("src/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink("real/inside.txt", Host("src/filelink").c_str()), 0);
    ASSERT_EQ(::mkfifo(Host("src/pipe").c_str(), 0644), 0);
    // The five visited are the two links, the pipe, the directory real and inside.txt. Links add
    // no bytes, so the total is the 1 byte of inside.txt; entering dirlink would list that file
    // twice.
    auto r = Run({Drive("src"), "*.*"});
    ExpectLines(r.out,
                {Drive("src/dirlink") + " *FOUND*", Drive("src/filelink") + " *FOUND*",
                 "Not moving system file " + Drive("src/pipe") + " ***********SKIPPING!!",
                 Drive("src/real/inside.txt") + " *FOUND*", "",
                 "Out of 5 files (0K), 3 files with 1 bytes were found."});
}

TEST_P(TestRun, PathTooLongIsRefusedAndTheWalkGoesOn) {
    std::string deep = "src";
    // Adds 290 characters (ten parts of 9, twenty of 10), beyond the 260 of the Windows MAX_PATH,
    // while each single name stays short enough for the host to create.
    for (int i = 0; i < 30; ++i) deep += "/d" + std::to_string(i) + "xxxxxx";
    Write(deep + "/far.txt", "f");
    Write("src/near.txt", "n");
    auto r = Run({Drive("src"), "*.*"});
    EXPECT_EQ(r.status, 0);
    // Sought without a path, because the depth at which the limit is reached depends on how long
    // the case's own directory path is.
    EXPECT_NE(r.out.find("is too long!! ***********SKIPPING!!"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(Drive("src/near.txt") + " *FOUND*"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("far.txt *FOUND*"), std::string::npos) << r.out;
}

KELVOR_E2E_SUITE(TestRun);

}  // namespace

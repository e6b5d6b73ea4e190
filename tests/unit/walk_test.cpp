// The walker on small real trees below a temporary current directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "walk/walk.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> visited;
std::vector<std::string> unreadable;  // "path error" for each directory told
int directoryResult = 1;

void RecordUnreadable(std::intptr_t context, const char* relPath) {
    EXPECT_EQ(context, 42);
    unreadable.push_back(std::string(relPath) + " " + std::to_string(platform::GetLastError()));
}

int Record(std::intptr_t context, const char* relPath, const platform::WIN32_FIND_DATAA* record) {
    EXPECT_EQ(context, 42);
    bool directory = (record->dwFileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
    visited.push_back(std::string(relPath) + (directory ? "/" : ""));
    return directory ? directoryResult : 1;
}

class Walk : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("kelvor-walk-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        start = fs::current_path();
        fs::current_path(root);
        // Relative paths are reached through the source tree while one is
        // open: an earlier test's would stand for this directory.
        ASSERT_EQ(platform::OpenTrees(nullptr, nullptr), platform::kTreesOpen);
        visited.clear();
        unreadable.clear();
        directoryResult = 1;
        ::unsetenv("KELVOR_FAULTS");
    }
    void TearDown() override {
        fs::current_path(start);
        fs::remove_all(root);
        ::unsetenv("KELVOR_FAULTS");
    }
    void File(const std::string& rel) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel) << "x";
    }
    fs::path root, start;
};

TEST_F(Walk, EmptyRootNeverCallsTheVisitor) {
    EXPECT_EQ(WalkTree("*.*", 42, Record, RecordUnreadable), 1);
    EXPECT_TRUE(visited.empty());
    EXPECT_TRUE(unreadable.empty());
}

TEST_F(Walk, VisitsDirectoriesBeforeTheirContentsWithBackslashedRelativePaths) {
    File("b.txt");
    File("A/x.txt");
    File("A/deeper/y.txt");
    File("c/z.txt");
    EXPECT_EQ(WalkTree("*.*", 42, Record), 1);
    EXPECT_EQ(visited, (std::vector<std::string>{"A/", "A\\deeper/", "A\\deeper\\y.txt", "A\\x.txt", "b.txt", "c/",
                                                  "c\\z.txt"}));
    for (const std::string& path : visited) {
        EXPECT_NE(path[0], '\\');
        EXPECT_EQ(path.find("."), path.find(".txt")) << path;  // no "." or ".." component
    }
}

// A name is a name: "q:" at the top is the directory q:, not drive q:.
TEST_F(Walk, NamesThatLookLikeDrivesAreListedAsDirectories) {
    File("q:/inner.txt");
    File("a/z:/deeper.txt");
    EXPECT_EQ(WalkTree("*.*", 42, Record), 1);
    EXPECT_EQ(visited, (std::vector<std::string>{"a/", "a\\z:/", "a\\z:\\deeper.txt", "q:/", "q:\\inner.txt"}));
}

TEST_F(Walk, ZeroFromTheVisitorKeepsADirectoryFromBeingEntered) {
    File("top.txt");
    File("sub/inner.txt");
    directoryResult = 0;
    WalkTree("*.*", 42, Record);
    EXPECT_EQ(visited, (std::vector<std::string>{"sub/", "top.txt"}));
}

TEST_F(Walk, NegativeResultEndsTheWholeWalk) {
    File("a/1.txt");
    File("b/2.txt");
    directoryResult = -1;
    EXPECT_EQ(WalkTree("*.*", 42, Record), -1);
    EXPECT_EQ(visited, (std::vector<std::string>{"a/"}));
}

// A directory that cannot be listed is told, with the platform's error,
// and passed over; the walk goes on.  The root is told as "".
TEST_F(Walk, DirectoryThatCannotBeListedIsToldAndPassedOver) {
    File("a/hidden.txt");
    File("a/deeper/more.txt");
    File("b.txt");
    ::setenv("KELVOR_FAULTS", "FindFirstFileA=5@1*1", 1);  // the top listing works, the next fails
    EXPECT_EQ(WalkTree("*.*", 42, Record, RecordUnreadable), 1);
    EXPECT_EQ(visited, (std::vector<std::string>{"a/", "b.txt"}));
    EXPECT_EQ(unreadable, std::vector<std::string>{"a 5"});
    visited.clear();
    unreadable.clear();
    ::setenv("KELVOR_FAULTS", "FindFirstFileA=3@2*1", 1);  // below a, deeper is gone
    EXPECT_EQ(WalkTree("*.*", 42, Record, RecordUnreadable), 1);
    EXPECT_EQ(visited, (std::vector<std::string>{"a/", "a\\deeper/", "a\\hidden.txt", "b.txt"}));
    EXPECT_EQ(unreadable, std::vector<std::string>{"a\\deeper 3"});
    unreadable.clear();
    ::setenv("KELVOR_FAULTS", "FindFirstFileA=5*1", 1);
    EXPECT_EQ(WalkTree("*.*", 42, Record, RecordUnreadable), 1);
    EXPECT_EQ(unreadable, std::vector<std::string>{" 5"});
}

TEST_F(Walk, PathTooLongForTheBufferIsRefusedAndTheWalkGoesOn) {
    std::string deep;
    for (int i = 0; i < 25; ++i) deep += "directory" + std::to_string(i) + "/";
    File(deep + "far.txt");
    File("near.txt");
    ::testing::internal::CaptureStdout();
    WalkTree("*.*", 42, Record);
    platform::FlushOutput();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("is too long!! ***********SKIPPING!!"), std::string::npos);
    EXPECT_EQ(visited.back(), "near.txt");
    for (const std::string& path : visited) EXPECT_LT(path.size(), kWalkPathBuffer) << path;
}

}  // namespace

// The run's trees: the directories kept open below the roots, looked up
// on real files.  Each test opens the trees itself; ctest runs each test
// in a process of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "host_files.h"
#include "paths/paths.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

class Trees : public HostFiles {
protected:
    void SetUp() override {
        MakeRoot("kelvor-trees");
        fs::create_directories(root / "src");
        fs::create_directories(root / "victim");
        ASSERT_EQ(platform::OpenTrees(Drive("src").c_str(), Drive("dst").c_str()), platform::kTreesOpen);
    }
    // A copy of rel for dest, named at once; false when either step fails.
    bool CopyAndName(const std::string& rel, const std::string& dest) {
        platform::HeldCopy copy = {Drive(dest), false, {}, {}, {}, -1, {}};
        if (!platform::CopyToHeld(Drive(rel).c_str(), 0, &copy)) return false;
        return platform::PublishCopies(&copy, 1, false) != 0;
    }
    bool Found(const std::string& rel) {
        platform::WIN32_FILE_ATTRIBUTE_DATA data;
        return platform::GetPathAttributes(Drive(rel).c_str(), &data) != 0;
    }
    // The names a listing of rel gives, "." and ".." left out.
    std::size_t Listed(const std::string& rel) {
        platform::WIN32_FIND_DATAA record;
        platform::HANDLE listing = platform::FindFirstFileA((Drive(rel) + "\\*.*").c_str(), &record);
        if (listing == platform::INVALID_HANDLE_VALUE) return 0;
        std::size_t n = 0;
        do {
            std::string name = record.cFileName;
            n += name == "." || name == ".." ? 0 : 1;
        } while (platform::FindNextFileA(listing, &record));
        platform::FindClose(listing);
        return n;
    }
    static std::size_t OpenDescriptors() {
        std::size_t n = 0;
        for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
        return n;
    }
};

// Lookups all over a wide and a deep tree find every file, and the
// directories kept open for them stay few: the copies in flight need the
// process's descriptors for their own files.
TEST_F(Trees, KeptDirectoriesStayFewOnAWideAndADeepTree) {
    const int kWide = 200, kDeep = 60;
    std::string deep = "src";
    for (int i = 0; i < kDeep; ++i) {
        deep += "/d";
        fs::create_directories(root / deep);
        Write(deep + "/f", "f");
    }
    for (int i = 0; i < kWide; ++i) {
        fs::create_directories(root / ("src/w" + std::to_string(i)));
        Write("src/w" + std::to_string(i) + "/f", "f");
    }
    const std::size_t before = OpenDescriptors();
    int missed = 0;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kWide; ++i) missed += Found("src/w" + std::to_string(i) + "/f") ? 0 : 1;
        std::string at = "src";
        for (int i = 0; i < kDeep; ++i) missed += Found((at += "/d") + "/f") ? 0 : 1;
    }
    EXPECT_EQ(missed, 0);
    std::size_t after = OpenDescriptors();
    EXPECT_LE(after, before + 16) << "directories kept open: " << after - before;
}

// A directory kept open and listed again: each listing reads it whole.
TEST_F(Trees, ADirectoryKeptOpenListsWholeEachTime) {
    fs::create_directories(root / "src/sub");
    for (const char* name : {"sub/a", "sub/b", "sub/c"}) Write(std::string("src/") + name, "x");
    EXPECT_EQ(Listed("src/sub"), 3u);
    EXPECT_TRUE(Found("src/sub/a"));
    EXPECT_EQ(Listed("src/sub"), 3u);
}

// A destination directory exchanged for a link to a directory outside the
// tree, between two lookups: neither the directory kept open from the
// first nor one opened again afterwards leads through the link.
TEST_F(Trees, ADirectorySwappedForALinkBetweenLookupsIsNeverFollowed) {
    Write("src/a.txt", "a");
    Write("src/b.txt", "b");
    fs::create_directories(root / "dst/sub");
    ASSERT_TRUE(CopyAndName("src/a.txt", "dst/sub/a.txt"));
    fs::rename(root / "dst/sub", root / "dst/moved");
    fs::create_directory_symlink(root / "victim", root / "dst/sub");
    // Kept open: what is reached is the directory itself, under its new name.
    bool copied = CopyAndName("src/b.txt", "dst/sub/b.txt");
    bool made = MakeDirectoryPath(Drive("dst/sub/made").c_str()) == 0;
    EXPECT_EQ(copied, fs::exists(root / "dst/moved/b.txt"));
    EXPECT_EQ(made, fs::exists(root / "dst/moved/made"));
    // Put out of the trees' keeping by lookups elsewhere, then opened again.
    for (int i = 0; i < 40; ++i) {
        fs::create_directories(root / ("dst/other" + std::to_string(i)));
        Found("dst/other" + std::to_string(i) + "/x");
    }
    EXPECT_FALSE(platform::ReachDirectory(Drive("dst/sub").c_str()));
    EXPECT_NE(MakeDirectoryPath(Drive("dst/sub/again").c_str()), 0);
    // The copies' own directory, kept open from the last copy, is the
    // directory itself still.
    copied = CopyAndName("src/a.txt", "dst/sub/c.txt");
    EXPECT_EQ(copied, fs::exists(root / "dst/moved/c.txt"));
    EXPECT_TRUE(fs::is_empty(root / "victim"));
}

// A directory found missing, then made by another program before the run
// makes it: the run's own attempt finds it there and the copy lands in it.
TEST_F(Trees, ADirectoryFoundMissingAndMadeMeanwhileTakesTheCopy) {
    Write("src/a.txt", "a");
    EXPECT_FALSE(Found("dst/new/a.txt"));
    EXPECT_FALSE(platform::ReachDirectory(Drive("dst/new").c_str()));
    fs::create_directories(root / "dst/new");
    EXPECT_EQ(MakeDirectoryPath(Drive("dst/new").c_str()), 0);
    ASSERT_TRUE(CopyAndName("src/a.txt", "dst/new/a.txt"));
    EXPECT_EQ(Read("dst/new/a.txt"), "a");
}

// A destination directory removed and made again while the trees keep it
// open: the copy that fails in the removed one forgets the directories
// kept, and tries again in the one there now.
TEST_F(Trees, ADirectoryRemovedAndMadeAgainTakesTheNextCopy) {
    Write("src/a.txt", "a");
    Write("src/b.txt", "bb");
    fs::create_directories(root / "dst/sub");
    ASSERT_TRUE(CopyAndName("src/a.txt", "dst/sub/a.txt"));
    fs::remove_all(root / "dst/sub");
    fs::create_directories(root / "dst/sub");
    ASSERT_TRUE(CopyAndName("src/b.txt", "dst/sub/b.txt"));
    EXPECT_EQ(Read("dst/sub/b.txt"), "bb");
}

}  // namespace

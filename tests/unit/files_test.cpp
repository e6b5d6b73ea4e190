// The POSIX file calls on real files below a temporary directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("kelvor-files-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "dst");
        Write("a.txt", "a");
        Write("b.txt", "bb");
        ::unsetenv("KELVOR_FAULTS");
        platform::HoldCopiesUntilDurable(false);
    }
    void TearDown() override { fs::remove_all(root); }

    void Write(const std::string& rel, const std::string& content) { std::ofstream(root / rel) << content; }
    std::string Read(const std::string& rel) {
        std::ifstream in(root / rel);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The drive path of rel through z:, the host root.
    std::string Drive(const std::string& rel) {
        std::string path = "z:" + (root / rel).string();
        for (char& c : path)
            if (c == '/') c = '\\';
        return path;
    }
    std::size_t Entries(const std::string& rel) {
        std::size_t n = 0;
        for (auto it = fs::directory_iterator(root / rel); it != fs::directory_iterator(); ++it) ++n;
        return n;
    }
    fs::path root;
};

// A copy run keeps the last destination directory open; one removed and
// made again meanwhile must not swallow the next copy.
TEST_F(Files, CopyIntoADirectoryMadeAgainLandsThere) {
    ASSERT_TRUE(platform::CopyFileA(Drive("a.txt").c_str(), Drive("dst/a.txt").c_str(), 0));
    fs::remove_all(root / "dst");
    fs::create_directories(root / "dst");
    platform::WIN32_FILE_ATTRIBUTE_DATA data;
    EXPECT_FALSE(platform::GetPathAttributes(Drive("dst/a.txt").c_str(), &data));
    ASSERT_TRUE(platform::CopyFileA(Drive("b.txt").c_str(), Drive("dst/b.txt").c_str(), 0));
    EXPECT_EQ(Read("dst/b.txt"), "bb");
    EXPECT_EQ(Entries("dst"), 1u);
}

// Replacing, refusing with failIfExists, and a read-only destination, in a
// copy run and in a move's held copies: no temporary file is left behind.
TEST_F(Files, CopyReplacesOrRefusesAndLeavesNothingElse) {
    for (bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "held" : "copy run");
        platform::HoldCopiesUntilDurable(hold);
        Write("dst/a.txt", "old");
        Write("dst/b.txt", "keep");
        EXPECT_FALSE(platform::CopyFileA(Drive("a.txt").c_str(), Drive("dst/a.txt").c_str(), 1));
        EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_EXISTS);
        ASSERT_TRUE(platform::CopyFileA(Drive("a.txt").c_str(), Drive("dst/a.txt").c_str(), 0));
        fs::permissions(root / "dst/b.txt", fs::perms::owner_read, fs::perm_options::replace);
        EXPECT_FALSE(platform::CopyFileA(Drive("b.txt").c_str(), Drive("dst/b.txt").c_str(), 0));
        EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);
        std::string dest = Drive("dst/a.txt");
        ASSERT_TRUE(platform::MakeDurable(&dest, 1));
        EXPECT_EQ(Read("dst/a.txt"), "a");
        EXPECT_EQ(Read("dst/b.txt"), "keep");
        EXPECT_EQ(Entries("dst"), 2u);
        fs::permissions(root / "dst/b.txt", fs::perms::owner_all, fs::perm_options::replace);
        fs::remove(root / "dst/b.txt");
        fs::remove(root / "dst/a.txt");
    }
}

}  // namespace

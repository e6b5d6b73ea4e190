// The POSIX drive mapping as one table each way: drive, rooted and relative
// paths to host paths, every spelling kept inside the mapped directories;
// host paths to drive paths through the drive with the longest directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/posix/posix.h"

namespace {

namespace fs = std::filesystem;

// c: and d: are directories of a fresh temporary one, d: inside c:; the
// drive table is read once per process, and ctest runs each test in its own.
class Drives : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string pattern = (fs::temp_directory_path() / "kelvor-drives-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = fs::canonical(pattern).string();
        fs::create_directories(root + "/c/start/deeper");
        fs::create_directories(root + "/c/d");
        ::setenv("KELVOR_DRIVES", ("c=" + root + "/c;D=" + root + "/c/d/;").c_str(), 1);
    }
    static void TearDownTestSuite() {
        fs::current_path(fs::temp_directory_path());
        fs::remove_all(root);
    }
    void SetUp() override {
        fs::current_path(root + "/c/start/deeper");
        std::string drive;
        if (!platform::posix::ToDrivePath(root + "/c", &drive) || drive != "c:\\")
            GTEST_SKIP() << "the drive table was read before this test could map c:; run it alone (ctest does)";
    }
    static inline std::string root;
};

TEST_F(Drives, PathsStayInsideTheirDrive) {
    struct Row {
        const char* path;
        const char* host;  // '@' stands for the temporary directory; nullptr: refused with 3
    };
    const Row rows[] = {
        {"c:\\x\\y", "@/c/x/y"},
        {"C:/x/y", "@/c/x/y"},
        {"c:\\", "@/c"},
        {"c:", "@/c"},
        {"c:x", "@/c/x"},  // from the drive's root
        {"c:\\..\\outside", "@/c/outside"},
        {"c:\\x\\..\\..\\..\\y", "@/c/y"},
        {"c:\\..", "@/c"},
        {"c:..\\..", "@/c"},
        {"c:\\x\\\\y\\.\\z\\", "@/c/x/y/z"},
        {"d:\\..\\..\\e", "@/c/d/e"},  // d:'s root is d:'s, though it lies in c:
        {"z:\\..\\etc", "/etc"},
        {"z:\\", "/"},
        {"\\x\\..\\..\\y", "@/c/y"},  // rooted: the current drive's root
        {"/", "@/c"},
        {"..\\..\\..\\..\\y", "@/c/y"},  // relative, climbing: from the current directory
        {"..\\x", "@/c/start/x"},
        {"sub\\z:\\*.*", "sub/z:/*.*"},  // relative: as it is, a ":" inside a name included
        {".\\z:\\*.*", "./z:/*.*"},
        {"10:30 notes.txt", "10:30 notes.txt"},
        {"a..b\\x", "a..b/x"},
        {"m:\\x", nullptr},  // not mapped
        {"\\\\server\\share", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        std::string host = "untouched";
        platform::SetLastError(0);
        bool mapped = platform::posix::ToHostPath(row.path, &host);
        if (row.host == nullptr) {
            EXPECT_FALSE(mapped);
            EXPECT_EQ(platform::GetLastError(), platform::ERROR_PATH_NOT_FOUND);
            continue;
        }
        ASSERT_TRUE(mapped);
        std::string expected = row.host[0] == '@' ? root + (row.host + 1) : row.host;
        EXPECT_EQ(host, expected);
    }
}

TEST_F(Drives, HostPathsAreNamedThroughTheLongestDirectory) {
    struct Row {
        std::string host;
        std::string drive;
    };
    std::string rootOnZ = "z:" + root;
    for (char& c : rootOnZ)
        if (c == '/') c = '\\';
    const Row rows[] = {
        {root + "/c/x", "c:\\x"},
        {root + "/c", "c:\\"},
        {root + "/c/d/e", "d:\\e"},
        {root + "/c/dx", "c:\\dx"},  // whole components only
        {root + "/cx", rootOnZ + "\\cx"},
        {root + "/c/d/../x", "c:\\x"},
        {root + "//c/./x/", "c:\\x"},
        {root + "/c/../../..", "z:\\"},
        {"/", "z:\\"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host);
        std::string drive;
        ASSERT_TRUE(platform::posix::ToDrivePath(row.host, &drive));
        EXPECT_EQ(drive, row.drive);
    }
}

}  // namespace

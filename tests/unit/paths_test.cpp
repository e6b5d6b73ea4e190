// The path split and the checks built on it, as one table; directory
// creation on a temporary directory mapped to drive q:.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "paths/path_split.h"
#include "paths/paths.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

constexpr unsigned kPattern = NoDirectory;
constexpr unsigned kDestination = NeedDriveAndDirectory | NoExtension;

struct SplitCase {
    const char* path;
    unsigned checks;
    const char* drive;
    const char* directory;
    const char* name;
    const char* extension;
    int error;  // the number reported, 0 when every check passes
};

const SplitCase kSplitCases[] = {
    {"*.bak", kPattern, "", "", "*", ".bak", 0},
    {"sub\\*.bak", kPattern, "", "sub\\", "*", ".bak", 8},
    {"c:*.bak", kPattern, "c:", "", "*", ".bak", 8},
    {"\\*.bak", kPattern, "", "\\", "*", ".bak", 8},
    {"a\\[b", kPattern, "", "a\\", "[b", "", 8},
    {"a/b*", kPattern, "", "a/", "b*", "", 8},
    {"a.b\\c", kPattern, "", "a.b\\", "c", "", 8},
    {"a:\\c", kDestination, "a:", "\\", "c", "", 0},
    {"a:\\", kDestination, "a:", "\\", "", "", 0},
    {"a:", kDestination, "a:", "", "", "", 10},
    {"a:dir", kDestination, "a:", "", "dir", "", 10},
    {"\\\\server\\share\\dir", kDestination, "", "\\\\server\\share\\", "dir", "", 10},
    {".", kDestination, "", "", "", ".", 10},  // the extension is never looked at
    {"a:\\dir.old", kDestination, "a:", "\\", "dir", ".old", 4},
    {"a:\\x.y\\dir", kDestination, "a:", "\\x.y\\", "dir", "", 0},
    {"a:/x/dir.", kDestination, "a:", "/x/", "dir", ".", 4},
};

// A failed check reports on standard output; a death test reads standard error.
[[noreturn]] void CheckOnStandardError(const char* path, unsigned checks) {
    std::fflush(stdout);
    ::dup2(2, 1);
    CheckPathParts(path, checks);
    std::exit(0);
}

TEST(CheckPathParts, SplitsAndReportsTheFirstFailingCheck) {
    for (const SplitCase& row : kSplitCases) {
        SCOPED_TRACE(row.path);
        PathParts parts = SplitPath(row.path);
        EXPECT_EQ(parts.drive, row.drive);
        EXPECT_EQ(parts.directory, row.directory);
        EXPECT_EQ(parts.name, row.name);
        EXPECT_EQ(parts.extension, row.extension);
        char expected[16];
        std::snprintf(expected, sizeof expected, row.error == 0 ? "^$" : "^E%.03d: ", row.error);
        EXPECT_EXIT(CheckOnStandardError(row.path, row.checks), ::testing::ExitedWithCode(row.error == 0 ? 0 : 2),
                    expected);
    }
}

// Drive q: is a fresh temporary directory, read by the platform layer once
// per process: ctest runs every test in its own, so each maps it afresh.
class MakeDirectoryPathTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string pattern = (fs::temp_directory_path() / "kelvor-paths-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = fs::canonical(pattern);
        fs::create_directory(root / "start");
        ::setenv("KELVOR_DRIVES", ("q=" + root.string()).c_str(), 1);
    }

    static void TearDownTestSuite() {
        fs::current_path(fs::temp_directory_path());
        fs::remove_all(root);
    }

    void SetUp() override {
        caseName = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directory(root / caseName);
        if (!platform::SetCurrentDirectoryA("q:\\start") || fs::current_path() != root / "start")
            GTEST_SKIP() << "drive q: was mapped before this test could map it; run it alone (ctest does)";
    }

    fs::path Host(const std::string& rel = "") const { return rel.empty() ? root / caseName : root / caseName / rel; }
    std::string Drive() const { return "q:\\" + caseName; }

    // Every entry under the case directory, sorted, directories as "dir/".
    std::vector<std::string> Tree() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(Host()))
            out.push_back(fs::relative(entry.path(), Host()).string() + (entry.is_directory() ? "/" : ""));
        std::sort(out.begin(), out.end());
        return out;
    }

    static inline fs::path root;
    std::string caseName;
};

struct MakeCase {
    const char* path;  // a leading '@' stands for the case directory on q:
    const char* existing;  // made before the call: "x/" a directory, "x" a file
    int code;
    platform::DWORD lastError;  // checked when not 0
    std::vector<std::string> tree;
};

const MakeCase kMakeCases[] = {
    {"@\\x\\y\\z", nullptr, 0, 0, {"x/", "x/y/", "x/y/z/"}},
    {"@\\x\\y", "x/", 0, 0, {"x/", "x/y/"}},
    {"@\\x\\", nullptr, 0, 0, {"x/"}},
    {"q:\\", nullptr, 0, 0, {}},
    {"@\\x\\y\\z", "x", 3, platform::ERROR_ALREADY_EXISTS, {"x"}},  // stops at the first level it cannot make
    {"@\\x\\\\y", nullptr, 4, 0, {}},
    {"@\\x\\y\\\\", nullptr, 4, 0, {"x/"}},  // each component is checked as it is reached
    {"backup\\x", nullptr, 6, 0, {}},
    {"\\\\server\\share\\x", nullptr, 6, 0, {}},
    {"q:x\\y", nullptr, 6, 0, {}},
    {"q:", nullptr, 2, 0, {}},
    {"m:\\x", nullptr, 1, platform::ERROR_PATH_NOT_FOUND, {}},  // m: is not mapped
};

TEST_F(MakeDirectoryPathTest, CreatesEachMissingLevelOrReportsWhyNot) {
    for (const MakeCase& row : kMakeCases) {
        SCOPED_TRACE(row.path);
        fs::remove_all(Host());
        fs::create_directory(Host());
        if (row.existing != nullptr && std::string(row.existing).ends_with("/")) fs::create_directory(Host(row.existing));
        else if (row.existing != nullptr) std::ofstream(Host(row.existing)).put('x');
        ASSERT_TRUE(platform::SetCurrentDirectoryA("q:\\start"));
        std::string path = row.path[0] == '@' ? Drive() + (row.path + 1) : row.path;
        EXPECT_EQ(MakeDirectoryPath(path.c_str()), row.code);
        if (row.lastError != 0) {
            EXPECT_EQ(platform::GetLastError(), row.lastError);
        }
        if (row.code == 0) {
            EXPECT_EQ(fs::current_path(), root / "start");
        }
        EXPECT_EQ(Tree(), row.tree);
    }
}

// The path is never cut short into another path: the longest that fits
// its buffer works, one character more is refused.  The current directory
// plays no part: a start directory longer than any buffer for it could be
// is neither read nor left.
TEST_F(MakeDirectoryPathTest, PathMustFitItsBufferAndTheCurrentDirectoryStays) {
    for (std::size_t length : {255u, 256u}) {
        SCOPED_TRACE(length);
        std::string path = Drive() + "\\";
        std::string name(length - path.size(), 'n');
        EXPECT_EQ(MakeDirectoryPath((path + name).c_str()), length == 255 ? 0 : 8);
        EXPECT_EQ(fs::exists(Host(name)), length == 255);
    }
    for (std::size_t length : {253u, 254u}) {
        SCOPED_TRACE(length);
        std::string start = Drive() + "\\";
        std::string name(length - start.size(), 's');
        fs::create_directory(Host(name));
        fs::current_path(Host(name));
        EXPECT_EQ(MakeDirectoryPath((Drive() + "\\made" + std::to_string(length)).c_str()), 0);
        EXPECT_TRUE(fs::exists(Host("made" + std::to_string(length))));
        EXPECT_EQ(fs::current_path(), Host(name));
    }
}

// Two runs making the same directory at once: the level that could not be
// entered a moment ago but exists by the time this run makes it (the other
// run made it) is as good as one made here.
TEST_F(MakeDirectoryPathTest, ALevelAnotherRunMadeMeanwhileIsSuccess) {
    fs::create_directory(Host("x"));
    // The whole path is reached for first, then its levels from the end up;
    // the level x, there all along, is seen as missing once, as it is when
    // another run makes it just then.
    ::setenv("KELVOR_FAULTS", "ReachDirectory=2@1*1", 1);
    int code = MakeDirectoryPath((Drive() + "\\x\\y").c_str());
    ::unsetenv("KELVOR_FAULTS");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Tree(), (std::vector<std::string>{"x/", "x/y/"}));
}

}  // namespace

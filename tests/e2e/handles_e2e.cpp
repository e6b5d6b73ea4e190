// The native build reaches every file below its two trees from the roots'
// handles, one name at a time, never through a link: a trace of its calls
// shows it, and a directory swapped for a link to a place outside the tree
// while the program runs never leads it there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.h"

namespace {

using e2e::RunOptions;

class Handles : public e2e::Case {
protected:
    void SetUp() override {
        e2e::Case::SetUp();
        if (Wine()) GTEST_SKIP() << "the POSIX back-end's handles";
    }
};

// Below the roots every call that names a file names one component against
// an open directory; a whole path reaches no further than a root.
TEST_P(Handles, BelowTheRootsEveryCallNamesOneComponentOfAnOpenDirectory) {
    Write("src/a.txt", "a");
    Write("src/sub/deep/b.txt", "b");
    Write("src/sub/c.txt", "c");
    Write("dst/sub/c.txt", "old");
    SetTime("dst/sub/c.txt", 1000000000);
    std::string trace = Host("trace.txt");
    auto r = Run({Drive("src"), "*.*", Drive("dst")}, RunOptions{.faults = "None=0", .env = {"KELVOR_TRACE=" + trace}});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Tree("dst"), (std::vector<std::string>{"a.txt", "sub/", "sub/c.txt", "sub/deep/", "sub/deep/b.txt"}));
    std::ifstream in(trace);
    std::string call, path;
    int dir = 0, calls = 0, relative = 0;
    std::vector<std::string> below;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        fields >> call >> dir;
        std::getline(fields, path);
        path.erase(0, 1);
        ++calls;
        if (dir != AT_FDCWD) {
            ++relative;
            if (path.find('/') != std::string::npos) below.push_back(line);
            continue;
        }
        for (const std::string& root : {Host("src"), Host("dst")})
            if (path.size() > root.size() && path.compare(0, root.size() + 1, root + "/") == 0) below.push_back(line);
    }
    EXPECT_GT(relative, 10) << "the trace is empty or holds no call against a directory handle";
    EXPECT_TRUE(below.empty()) << calls << " calls traced; these name a path below a root:\n"
                               << ::testing::PrintToString(below);
}

// A directory of the source exchanged, again and again, with a link to a
// directory outside the tree: the program never moves or copies a file
// from there.
TEST_P(Handles, ADirectorySwappedForALinkIsNeverFollowed) {
    const int kVictims = 20, kRuns = 200;
    for (int i = 0; i < kVictims; ++i) Write("victim/secret" + std::to_string(i), "outside the tree");
    Mkdir("src/sub");
    ASSERT_EQ(::symlink("../victim", Host("src/.x").c_str()), 0);
    int sub = ::open(Host("src/sub").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(sub, 0);
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        std::string a = Host("src/sub"), b = Host("src/.x");
        while (!done) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    });
    int moved = 0;
    for (int run = 0; run < kRuns; ++run) {
        // The real directory gets a file of its own each time, by its handle.
        int fd = ::openat(sub, ("secret-mine" + std::to_string(run)).c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd >= 0) {
            ssize_t written = ::write(fd, "mine", 4);
            (void)written;
            ::close(fd);
        }
        std::vector<std::string> args = {Drive("src"), "secret*", Drive("dst")};
        if (run % 3 == 2) args.push_back("/c");
        auto r = Run(args, RunOptions{.input = "n"});
        // A directory swapped away while the walk enters it cannot be read:
        // named, and the run's status says so.
        EXPECT_TRUE(r.status == 0 || r.status == 2 || r.status == 4) << r.out;
        EXPECT_EQ(r.status == 4, r.out.find("\nNot transferred: ") != std::string::npos) << r.out;
    }
    done = true;
    swapper.join();
    ::close(sub);
    int victims = 0;
    for (const std::string& rel : Tree("victim")) {
        ++victims;
        EXPECT_EQ(Read("victim/" + rel), "outside the tree") << rel;
    }
    EXPECT_EQ(victims, kVictims) << "files were taken from outside the tree";
    for (const std::string& rel : Tree("dst")) {
        if (rel.back() == '/') continue;
        ++moved;
        EXPECT_EQ(Read("dst/" + rel), "mine") << rel << " came from outside the tree";
    }
    EXPECT_GT(moved, 0) << "the race never let a file through: the test shows nothing";
    std::printf("swap race: %d runs, %d files of the tree at the destination, %d of %d outside files untouched\n",
                kRuns, moved, victims, kVictims);
}

KELVOR_E2E_SUITE(Handles);

}  // namespace

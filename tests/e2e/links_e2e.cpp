// The host's symbolic links in a source tree.  Natively they move as the
// links themselves (keep_e2e.cpp).  The Windows build skips every link as
// a system file, and under Wine, which lists a host's link to a file as
// that file and follows a link at every open, it still never reads,
// follows or deletes one, never enters a link to a directory, and never
// deletes a file through a name that a link leads to.
#include <unistd.h>

#include <cstdio>

#include "harness.h"

namespace {

using e2e::RunOptions;

class Links : public e2e::Case {
protected:
    std::string LinkText(const std::string& rel) const {
        char buffer[256];
        const ssize_t n = ::readlink(Host(rel).c_str(), buffer, sizeof buffer);
        return n < 0 ? "(no link)" : std::string(buffer, static_cast<std::size_t>(n));
    }
};

struct LinkCase {
    const char* name;  // the case's directory
    const char* text;  // the link's, from the source root
    bool listed;       // Wine never shows a dangling link
};

constexpr LinkCase kLinks[] = {
    {"file", "../outside/keep.txt", true},
    {"directory", "../outside/dir", true},
    {"inside", "a.txt", true},
    {"dangling", "../outside/none", false},
};

// A link beside a file in the source, moved: the file goes; the link
// stays as it was, with the system file's line, and what it points to is
// neither read, moved, listed nor deleted.
TEST_P(Links, AHostLinkIsASystemFileLeftAsItIs) {
    for (const LinkCase& c : kLinks) {
        SCOPED_TRACE(c.name);
        const std::string dir = c.name;
        Write(dir + "/outside/keep.txt", "keep");
        Write(dir + "/outside/dir/in.txt", "in");
        Write(dir + "/src/a.txt", "a");
        ASSERT_EQ(::symlink(c.text, Host(dir + "/src/link.txt").c_str()), 0);
        auto r = Run({Drive(dir + "/src"), "*.*", Drive(dir + "/dst")});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(Tree(dir + "/outside"), (std::vector<std::string>{"dir/", "dir/in.txt", "keep.txt"}));
        EXPECT_EQ(Read(dir + "/outside/keep.txt") + Read(dir + "/outside/dir/in.txt"), "keepin");
        EXPECT_EQ(Read(dir + "/dst/a.txt"), "a");
        if (!Wine()) continue;
        std::vector<std::string> lines = e2e::Transferred(Drive(dir + "/src/a.txt"), Drive(dir + "/dst/a.txt"));
        if (c.listed) lines.push_back("Not moving system file " + Drive(dir + "/src/link.txt") + " ***********SKIPPING!!");
        lines.push_back("");
        lines.push_back(e2e::Summary(c.listed ? 2 : 1, 1, "1 bytes", "moved"));
        e2e::ExpectLines(r.out, lines);
        EXPECT_EQ(LinkText(dir + "/src/link.txt"), c.text);
        EXPECT_EQ(Tree(dir + "/dst"), std::vector<std::string>{"a.txt"});
    }
}

// The directory of a file already copied is moved out of the tree, and a
// link to it put in its place, before the file's delete: the Windows
// build's delete, which reaches the file through its path, finds it
// elsewhere than at its name and keeps it, whole, outside the tree.
TEST_P(Links, ADirectoryReplacedByALinkBeforeTheDeleteKeepsItsFile) {
    if (!Wine()) GTEST_SKIP() << "natively the delete goes through the directory's handle, never its path";
    Write("src/a/f.txt", "first");
    Write("src/b.txt", "second");
    bool swapped = false;
    auto onOutput = [&](const std::string& out) {
        if (swapped || out.find("--> " + Drive("dst/a/f.txt")) == std::string::npos) return;
        swapped = std::rename(Host("src/a").c_str(), Host("outside").c_str()) == 0 &&
                  ::symlink("../outside", Host("src/a").c_str()) == 0;
        Write("release", "");
    };
    auto r = Run({Drive("src"), "*.*", Drive("dst")}, RunOptions{.faults = "SlowCopy=20@1",
                                                                .env = {"KELVOR_RELEASE=" + Drive("release")},
                                                                .onOutput = onOutput});
    ASSERT_TRUE(swapped) << r.out;
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_NE(r.out.find("E011: Problem deleting source file " + Drive("src/a/f.txt") +
                         ", skipping delete.\nError: 1006 at location 11\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(Read("outside/f.txt"), "first");
    EXPECT_EQ(Read("dst/a/f.txt") + Read("dst/b.txt"), "firstsecond");
    EXPECT_FALSE(Exists("src/b.txt"));
}

KELVOR_E2E_SUITE(Links);

}  // namespace

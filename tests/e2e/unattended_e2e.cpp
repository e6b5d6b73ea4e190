// Runs with nobody at the keyboard: what a run that cannot do everything
// says, in its turn, and how it ends.  A source whose delete can be seen
// to fail is reported right after its own transfer lines; a directory or
// a source the run cannot read is named; a start that fails makes
// nothing; the source directory of E001 is named, and a drive that is not
// mapped says how to map it.  Permissions are real natively (runs as the
// user 65534 through setpriv); elsewhere the fault seam stands in.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "harness.h"

namespace {

using e2e::RunOptions;
using e2e::RunResult;

class Unattended : public e2e::Case {
protected:
    // "name" below dir as the program names it.
    std::string Named(const std::string& dir, const std::string& name) const { return Drive(dir) + "\\" + name; }

    // The files named by transfer lines, in their order.
    std::vector<std::string> Transferred(const std::vector<std::string>& lines) const {
        std::vector<std::string> names;
        for (const std::string& line : lines)
            if (line.ends_with(" --> ")) names.push_back(line.substr(0, line.size() - 5));
        return names;
    }

    // The lines up to the first that begins with prefix.
    static std::vector<std::string> Before(const std::vector<std::string>& lines, const std::string& prefix) {
        auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
        return {lines.begin(), at};
    }

    // The run's E011 comes right after the transfer lines of the file it
    // names, which is the order-th file transferred, and every other file
    // comes after the answer.
    void ExpectReportInTurn(const RunResult& r, std::size_t files, std::size_t order) const {
        std::vector<std::string> lines = e2e::Lines(r.out);
        const std::string report = "E011: Problem deleting source file ";
        std::vector<std::string> before = Before(lines, report);
        ASSERT_LT(before.size(), lines.size()) << r.out;
        const std::string& line = lines[before.size()];
        std::string named = line.substr(report.size(), line.size() - report.size() - std::string(", skipping delete.").size());
        std::vector<std::string> earlier = Transferred(before);
        ASSERT_EQ(earlier.size(), order) << r.out;
        EXPECT_EQ(earlier.back(), named) << r.out;
        EXPECT_EQ(before.back(), "        --> " + Drive("dst") + named.substr(Drive("src").size())) << r.out;
        EXPECT_EQ(Transferred(lines).size(), files) << r.out;
        EXPECT_EQ(r.status, 4) << r.out;
        EXPECT_TRUE(r.out.ends_with("\nNot transferred: 1 files, each named above.\n")) << r.out;
    }
};

// A source the system keeps from being deleted is reported in its turn,
// before any later file is taken: through the seam on both builds.
TEST_P(Unattended, SourceThatCannotBeDeletedIsReportedInItsTurn) {
    for (int i = 1; i <= 5; ++i) Write("src/f" + std::to_string(i) + ".bak", "data");
    auto r = Run({Drive("src"), "*.bak", Drive("dst")}, RunOptions{.faults = "SourceDeletable=5@2*1"});
    ExpectReportInTurn(r, 5, 3);
    std::vector<std::string> lines = e2e::Lines(r.out);
    std::string named = Before(lines, "E011: ").back();
    named = named.substr(std::string("        --> ").size() + Drive("dst").size() + 1);
    // It stays, its copy named at the destination; the others moved.
    EXPECT_EQ(Tree("src"), std::vector<std::string>{named});
    EXPECT_EQ(Tree("dst").size(), 5u);
}

// Keeps a file immutable for as long as it lives, so that a failed test
// still leaves a tree that can be removed.
struct Immutable {
    std::string path;
    bool set = false;

    explicit Immutable(std::string p) : path(std::move(p)) { set = Flag(true); }
    ~Immutable() {
        if (set) Flag(false);
    }
    bool Flag(bool on) const {
        int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }
};

// Natively a real immutable file among 160: its report comes right after
// its lines, not with its batch once later files have moved.
TEST_P(Unattended, ImmutableSourceIsReportedBeforeLaterFilesMove) {
    if (Wine()) GTEST_SKIP() << "immutable files are the host's; the seam stands in above";
    char name[16];
    for (int i = 0; i < 160; ++i) {
        std::snprintf(name, sizeof name, "f%03d.bak", i);
        Write(std::string("src/") + name, "data");
    }
    Immutable kept(Host("src/f002.bak"));
    if (!kept.set) GTEST_SKIP() << "no immutable files here (root and a file system that has them are needed)";
    auto r = Run({Drive("src"), "*.bak", Drive("dst")});
    ExpectReportInTurn(r, 160, 3);
    EXPECT_NE(r.out.find(Named("src", "f002.bak") + ", skipping delete.\nError: 5 at location 11\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(Tree("src"), std::vector<std::string>{"f002.bak"});
    EXPECT_EQ(Tree("dst").size(), 160u);
}

// Natively, a source directory the user may not write: each file is
// copied and reported in its turn, and stays.
TEST_P(Unattended, SourceDirectoryThatMayNotBeWrittenKeepsEachFileInItsTurn) {
    if (Wine()) GTEST_SKIP() << "permissions are the host's";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    Write("src/a.txt", "a");
    Write("src/b.txt", "b");
    Mkdir("dst");
    GiveToNobody("dst");
    auto r = Run({Drive("src"), "*.*", Drive("dst")}, RunOptions{.asNobody = true});
    e2e::ExpectLines(r.out,
                     {Named("src", "a.txt") + " --> ", "        --> " + Named("dst", "a.txt"),
                      "E011: Problem deleting source file " + Named("src", "a.txt") + ", skipping delete.",
                      "Error: 5 at location 11", "       Permission denied", "       for " + Host("src/a.txt"), "",
                      "Do you wish to stop KELVOR?", "Type y for Yes or n for No:  ",
                      "        No key can be read: answered n.", Named("src", "b.txt") + " --> ",
                      "        --> " + Named("dst", "b.txt"),
                      "E011: Problem deleting source file " + Named("src", "b.txt") + ", skipping delete.",
                      "Error: 5 at location 11", "       Permission denied", "       for " + Host("src/b.txt"), "",
                      "Do you wish to stop KELVOR?", "Type y for Yes or n for No:  ",
                      "        No key can be read: answered n.", "",
                      "Out of 2 files (0K), 2 files with 2 bytes were moved.",
                      "Not transferred: 2 files, each named above."});
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_EQ(Tree("src"), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(Tree("dst"), (std::vector<std::string>{"a.txt", "b.txt"}));
}

// A directory that cannot be read is named and counted; the walk goes on.
// Natively for real, as a user whom its permissions stop; on both builds
// through the seam.
TEST_P(Unattended, DirectoryThatCannotBeReadIsNamed) {
    Write("seam/src/a.txt", "a");
    Write("seam/src/sub/b.txt", "b");
    auto r = Run({Drive("seam/src"), "*.*", Drive("seam/dst")}, RunOptions{.faults = "FindFirstFileA=5@1*1"});
    EXPECT_EQ(r.status, 4) << r.out;
    // One line, whose middle is the platform's text.
    const std::string start = "Directory " + Drive("seam/src/sub") + " cannot be read: ";
    std::vector<std::string> lines = e2e::Lines(r.out);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                                return l.starts_with(start) && l.ends_with(" ***********SKIPPING!!") &&
                                       l.size() > start.size() + 22;
                            }),
              1)
        << r.out;
    EXPECT_TRUE(r.out.ends_with("\nNot transferred: 1 files, each named above.\n")) << r.out;
    EXPECT_EQ(Tree("seam/src"), (std::vector<std::string>{"sub/", "sub/b.txt"}));

    if (Wine() || ::geteuid() != 0) return;
    Write("real/src/locked/x.txt", "x");
    Write("real/src/open/y.txt", "y");
    GiveToNobody("real");
    ASSERT_EQ(::chmod(Host("real/src/locked").c_str(), 0), 0);
    r = Run({Drive("real/src"), "*.*", Drive("real/dst")}, RunOptions{.asNobody = true});
    e2e::ExpectLines(r.out,
                     {"Directory " + Drive("real/src/locked") + " cannot be read: Permission denied ***********SKIPPING!!",
                      Drive("real/src/open/y.txt") + " --> ", "        --> " + Drive("real/dst/open/y.txt"), "",
                      "Out of 3 files (0K), 1 files with 1 bytes were moved.",
                      "Not transferred: 1 files, each named above."});
    EXPECT_EQ(r.status, 4) << r.out;
    // A listing names it too, and leaves nothing it would count.
    r = Run({Drive("real/src"), "*.*"}, RunOptions{.asNobody = true});
    ::chmod(Host("real/src/locked").c_str(), 0755);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Not transferred"), std::string::npos) << r.out;
}

// A source that cannot be read: its report names it after the
// diagnostic, as E005's own line names the destination.  Natively a file
// the user may not read; under Wine the seam fails the eighth file open of
// a run of one file, its source's.
TEST_P(Unattended, SourceThatCannotBeReadIsNamedInItsReport) {
    const std::vector<std::string> questions = {
        "", "Do you wish to stop KELVOR?", "Type y for Yes or n for No:  ", "        No key can be read: answered n.",
        "", "Do you wish to retry the copy?", "Type y for Yes or n for No:  ", "        No key can be read: answered n.",
        "", "Not transferred: 1 files, each named above."};
    if (Wine()) {
        Write("src/a.txt", "secret");
        auto r = Run({Drive("src"), "*.*", Drive("dst")}, RunOptions{.faults = "CreateFileW=5@7*1"});
        std::vector<std::string> expected = {"E005: File copy failed for " + Named("dst", "a.txt") + ".",
                                             "Error: 5 at location 5", "*", "       reading " + Named("src", "a.txt")};
        expected.insert(expected.end(), questions.begin(), questions.end());
        e2e::ExpectLines(r.out, expected);
        EXPECT_EQ(r.status, 4) << r.out;
        return;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    Write("src/a.txt", "secret");
    Mkdir("dst");
    GiveToNobody("src");
    GiveToNobody("dst");
    ASSERT_EQ(::chown(Host("src/a.txt").c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(Host("src/a.txt").c_str(), 0600), 0);
    auto r = Run({Drive("src"), "*.*", Drive("dst")}, RunOptions{.asNobody = true});
    std::vector<std::string> expected = {"E005: File copy failed for " + Named("dst", "a.txt") + ".",
                                         "Error: 5 at location 5", "       Permission denied",
                                         "       reading " + Host("src/a.txt"), "       for " + Host("dst/a.txt")};
    expected.insert(expected.end(), questions.begin(), questions.end());
    e2e::ExpectLines(r.out, expected);
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_EQ(Tree("dst"), std::vector<std::string>{});
}

// A start that fails at any of its checks leaves the destination's parent
// as it was: the destination is made only once they have all passed.
TEST_P(Unattended, FailedStartMakesNoDestination) {
    Write("src/a.txt", "a");
    struct Row {
        const char* name;
        const char* source;  // below the case
        const char* pattern;
        std::vector<std::string> switches;
        int status;
        const char* first;  // the start of the output's first line
    };
    const Row rows[] = {
        {"misspelt source", "scr", "*.*", {}, 2, "E001: "},
        {"bad switch", "src", "*.*", {"/6"}, 1, "Error: 87 at location 101"},
        {"bad date", "src", "*.*", {"/d:2000-13-1"}, 2, "E020: "},
        {"date missing", "src", "*.*", {"/b"}, 2, "E018: "},
        {"bad pattern", "src", "[abc", {}, 2, "E002: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {Drive(row.source), row.pattern, Drive("new\\deep\\dir")};
        args.insert(args.end(), row.switches.begin(), row.switches.end());
        auto r = Run(args);
        EXPECT_EQ(r.status, row.status) << r.out;
        EXPECT_TRUE(r.out.starts_with(row.first)) << r.out;
        EXPECT_EQ(Tree(""), (std::vector<std::string>{"src/", "src/a.txt"}));
    }
}

// E001 names the source directory after its diagnostic (natively the host
// path it was read as); natively a drive that KELVOR_DRIVES does not map
// says so, in E001 and in E012 alike.
TEST_P(Unattended, SourceDirectoryAndUnmappedDrivesAreNamed) {
    auto r = Run({Drive("nosuch"), "*.*", Drive("dst")});
    EXPECT_EQ(r.status, 2) << r.out;
    std::vector<std::string> lines = e2e::Lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], "E001: Unable to change to source directory.");
    EXPECT_TRUE(lines[1].starts_with("Error: ") && lines[1].ends_with(" at location 1")) << r.out;
    EXPECT_EQ(lines[3], "       for " + (Wine() ? Drive("nosuch") : Host("nosuch")));
    EXPECT_FALSE(Exists("dst"));

    const std::string unmapped = "       Drive q: is not mapped: add q=DIRECTORY to KELVOR_DRIVES";
    r = Run({"q:\\src", "*.*", Drive("dst")});
    EXPECT_EQ(r.status, 2) << r.out;
    lines = e2e::Lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    if (!Wine()) {
        EXPECT_EQ(lines[1], "Error: 3 at location 1");
        EXPECT_EQ(lines[2], unmapped);
    }
    EXPECT_EQ(lines[3], "       for q:\\src");

    Mkdir("src");
    r = Run({Drive("src"), "*.*", "q:\\dst"});
    EXPECT_EQ(r.status, 2) << r.out;
    lines = e2e::Lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "E012: Unable to create destination starting directory, code: 1");
    EXPECT_TRUE(lines[1].starts_with("Error: ") && lines[1].ends_with(" at location 1")) << r.out;
    if (!Wine()) {
        EXPECT_EQ(lines[1], "Error: 3 at location 1");
        EXPECT_EQ(lines[2], unmapped);
    }
}

KELVOR_E2E_SUITE(Unattended);

}  // namespace

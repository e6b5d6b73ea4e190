// Moves onto shares (FUSE, NFS, SMB), as the seam makes one of the case's
// own file system: a share's daemon may report a write that failed only
// at the file's close, and one share reached through two mounts shows one
// file under two names that identities cannot tie together.  The moves
// onto real shares are in tests/scripts/shares_test.sh.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::RunOptions;
using e2e::RunResult;

class Shares : public e2e::Case {
protected:
    const std::map<std::string, std::string> files = {{"a.txt", "alpha"}, {"b.txt", "bravo"}, {"c.txt", "charlie"}};

    void Build(const std::string& dir) const {
        for (const auto& [name, content] : files) Write(dir + "/src/" + name, content);
        Mkdir(dir + "/dst");
    }

    // How often the run of a clean case uses the call.
    long Uses(const std::string& call, const std::vector<std::string>& switches) const {
        Build("clean");
        std::string counts = Host("counts.txt");
        std::vector<std::string> args = {Drive("clean/src"), "*.*", Drive("clean/dst")};
        args.insert(args.end(), switches.begin(), switches.end());
        RunResult r = Run(args, RunOptions{.faults = "ShareAtDestination=0", .env = {"KELVOR_FAULT_COUNTS=" + counts}});
        EXPECT_EQ(r.status, 0) << r.out;
        std::ifstream in(counts);
        std::string name;
        long uses = 0;
        while (in >> name >> uses)
            if (name == call) return uses;
        return 0;
    }
};

// Each close of a move or a copy onto a share failed in turn: a copy whose
// close failed is the destination's failed copy, never named, its source
// kept and reported; no file is lost and no destination name holds bytes
// that no source had.  Every file's copy meets the failure in some run.
TEST_P(Shares, CopyWhoseCloseFailsKeepsItsSource) {
    if (Wine()) GTEST_SKIP() << "the POSIX back-end's shares";
    for (const std::vector<std::string>& switches : {std::vector<std::string>{}, std::vector<std::string>{"/c"}}) {
        SCOPED_TRACE(switches.empty() ? "move" : "copy");
        const long uses = Uses("close", switches);
        ASSERT_GT(uses, 0);
        std::map<std::string, int> failedAtClose;
        for (long skip = 0; skip < uses; ++skip) {
            const std::string dir = std::string(switches.empty() ? "m" : "c") + std::to_string(skip);
            Build(dir);
            std::vector<std::string> args = {Drive(dir + "/src"), "*.*", Drive(dir + "/dst")};
            args.insert(args.end(), switches.begin(), switches.end());
            const std::string faults = "ShareAtDestination=0;close=EIO@" + std::to_string(skip) + "*1";
            RunResult r = Run(args, RunOptions{.faults = faults});
            EXPECT_TRUE(r.status == 0 || r.status == 4) << faults << "\n" << r.out;
            for (const auto& [name, content] : files) {
                const std::string src = dir + "/src/" + name, dst = dir + "/dst/" + name;
                bool atSource = Exists(src) && Read(src) == content, atDest = Exists(dst) && Read(dst) == content;
                EXPECT_TRUE(atSource || atDest) << faults << ": lost " << name << "\n" << r.out;
                EXPECT_TRUE(!Exists(dst) || atDest) << faults << ": wrong " << name << "\n" << r.out;
                const std::string report = "E005: File copy failed for " + Drive(dst) + ".\nError: 1117 at location 5\n";
                if (r.out.find(report) == std::string::npos) continue;
                failedAtClose[name] += 1;
                EXPECT_TRUE(atSource && !Exists(dst)) << faults << ": " << name << "\n" << r.out;
                EXPECT_EQ(r.status, 4) << faults << "\n" << r.out;
            }
        }
        for (const auto& [name, content] : files) EXPECT_GE(failedAtClose[name], 1) << name;
    }
}

// The destination's name goes with the source when the source is set
// aside, as through a second mount of one share: the source stays,
// reported, on a share and on a local disk alike.
TEST_P(Shares, SourceWhoseCopyGoesWithItStays) {
    if (Wine()) GTEST_SKIP() << "the POSIX back-end's shares";
    for (const char* share : {"", "ShareAtDestination=0;"}) {
        const std::string dir = share[0] == '\0' ? "local" : "share";
        SCOPED_TRACE(dir);
        Build(dir);
        RunResult r = Run({Drive(dir + "/src"), "*.*", Drive(dir + "/dst")},
                          RunOptions{.faults = std::string(share) + "DestinationGoesWithSource=0"});
        EXPECT_EQ(r.status, 4) << r.out;
        for (const auto& [name, content] : files) {
            EXPECT_TRUE(Exists(dir + "/src/" + name) && Read(dir + "/src/" + name) == content) << name << "\n" << r.out;
            EXPECT_NE(r.out.find("E011: Problem deleting source file " + Drive(dir + "/src/" + name)), std::string::npos)
                << r.out;
        }
        EXPECT_TRUE(r.out.ends_with("Not transferred: 3 files, each named above.\n")) << r.out;
    }
}

// A daily /c /e onto a share that stamps its own times at the upload:
// the destination's times say nothing, so its data decides.  The file
// unchanged since is left alone, the changed one of the same size and the
// grown one are copied, and nothing is asked; the run says once why.
TEST_P(Shares, CopyWithEOntoAShareThatKeepsNoTimesComparesData) {
    if (Wine()) GTEST_SKIP() << "the POSIX back-end's shares";
    Make("src", {{"same.txt", "unchanged", e2e::kTime}, {"edited.txt", "edited!!!", e2e::kTime},
                 {"grown.txt", "grown longer", e2e::kTime}});
    // Stamped an hour after their sources, at the upload of the day before.
    Make("dst", {{"same.txt", "unchanged", e2e::kTime + 3600}, {"edited.txt", "original!", e2e::kTime + 3600},
                 {"grown.txt", "grown", e2e::kTime + 3600}});
    RunResult r = Run({Drive("src"), "*.*", Drive("dst"), "/c", "/e"},
                      RunOptions{.faults = "ShareAtDestination=0;StampsOwnTimes=0"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("older"), std::string::npos) << r.out;
    const std::string note = " does not keep the last-write times it is given: with /e, files there are compared "
                             "by size and data.\n";
    std::size_t at = r.out.find(note);
    EXPECT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(note, at + 1), std::string::npos) << "said once\n" << r.out;
    EXPECT_EQ(Read("dst/same.txt"), "unchanged");
    EXPECT_EQ(Read("dst/edited.txt"), "edited!!!");
    EXPECT_EQ(Read("dst/grown.txt"), "grown longer");
    EXPECT_EQ(r.out.find(Drive("src/same.txt") + " --> "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(Drive("src/edited.txt") + " --> "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 files with 21 bytes were copied."), std::string::npos) << r.out;
}

// A destination directory that cannot be made (a share that failed for a
// moment) is named with its diagnostic; the file that was to land in it
// stays, and the run goes on with the rest: both builds, through the seam.
TEST_P(Shares, DirectoryThatCannotBeMadeLeavesItsFileAndTheRunGoesOn) {
    Write("src/a/f.txt", "in a");
    Write("src/g.txt", "at the top");
    Mkdir("dst");
    RunResult r = Run({Drive("src"), "*.*", Drive("dst")}, RunOptions{.faults = "CreateDirectoryExA=5"});
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_NE(r.out.find("E016: Unable to create destination subdirectory, code: 3\nError: 5 at location 3\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("       for "), std::string::npos) << r.out;
    EXPECT_EQ(Read("src/a/f.txt"), "in a");
    EXPECT_EQ(Read("dst/g.txt"), "at the top");
    EXPECT_FALSE(Exists("src/g.txt"));
    EXPECT_TRUE(r.out.ends_with("Not transferred: 1 files, each named above.\n")) << r.out;
}

KELVOR_E2E_SUITE(Shares);

}  // namespace

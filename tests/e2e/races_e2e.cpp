// What other programs do to a source while it is moved: a rewrite in place
// that its file system's clock cannot show, an editor's save by rename
// between the check of a source and its delete, a FIFO put at its name.
// The windows are made exact through the seam's actions; one case has a
// real writer in a thread of the test, with the deletes slowed down.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "harness.h"

namespace {

using e2e::Join;
using e2e::Moved;
using e2e::RunOptions;
using e2e::RunResult;

constexpr char kHandleDelete[] = "the Windows build deletes through the checked handle, which no rename can come between";

constexpr char kLeftOne[] = "Not transferred: 1 files, each named above.";

const std::vector<std::string> kStopAnsweredNo = {"", "Do you wish to stop KELVOR?",
                                                  "Type y for Yes or n for No:  n", ""};

class Races : public e2e::Case {
protected:
    RunResult Move(const std::string& dir, const RunOptions& options) const {
        return Run({Drive(dir + "/src"), "*.*", Drive(dir + "/dst")}, options);
    }

    // {S} and {D} become the case's source and destination roots, {H} and
    // {G} the host paths of its a.txt at either end.
    std::vector<std::string> Expand(const std::string& dir, std::vector<std::string> lines) const {
        const std::pair<const char*, std::string> marks[] = {{"{S}", Drive(dir + "/src")},
                                                             {"{D}", Drive(dir + "/dst")},
                                                             {"{H}", Host(dir + "/src/a.txt")},
                                                             {"{G}", Host(dir + "/dst/a.txt")}};
        for (std::string& line : lines)
            for (const auto& [mark, root] : marks)
                for (std::size_t at; (at = line.find(mark)) != std::string::npos;) line.replace(at, 3, root);
        return lines;
    }
};

// What a move of a.txt ("data") prints when the source turns out changed
// at its delete: its transfer lines, E011 with 1006 (natively with the
// host path), then more, the stop question answered n, the summary and
// the file left behind.
std::vector<std::string> ChangedSourceKept(bool wine, const std::vector<std::string>& more) {
    std::vector<std::string> host;
    if (!wine) host.push_back("       for {H}");
    return Join({Moved("a.txt", "a.txt"),
                 {"E011: Problem deleting source file {S}\\a.txt, skipping delete.", "Error: 1006 at location 11", "*"},
                 host, more, kStopAnsweredNo,
                 {"", "Out of 1 files (0K), 1 files with 4 bytes were moved.", kLeftOne}});
}

// A file written just before its move and rewritten in place right after
// its copy was taken, its size and times put back: where the file system
// keeps times to 2 s, its change time cannot show the rewrite either, and
// only its data can.  The source stays with the new data.
TEST_P(Races, RewriteWithinTheClockGrainKeepsTheSource) {
    Write("c/src/a.txt", "data");
    Mkdir("c/dst");
    RunResult r = Move("c", RunOptions{.input = "n", .faults = "RewriteSourceAfterCopy=0",
                                       .env = {"KELVOR_COARSE_CLOCK=2"}});
    EXPECT_EQ(r.status, 4) << r.out;
    e2e::ExpectLines(r.out, Expand("c", ChangedSourceKept(Wine(), {})));
    EXPECT_EQ(Read("c/src/a.txt"), "#ata");
    EXPECT_EQ(Read("c/dst/a.txt"), "data");
}

// An editor saves by writing a new file and renaming it over the old one.
// A save that lands between the check of the source and its delete keeps
// the new version under its name, the old one being moved.
TEST_P(Races, SaveByRenameBeforeTheDeleteKeepsTheNewVersion) {
    if (Wine()) GTEST_SKIP() << kHandleDelete;
    Write("c/src/a.txt", "data");
    Mkdir("c/dst");
    RunResult r = Move("c", RunOptions{.input = "n", .faults = "ReplaceSourceBeforeDelete=0*1"});
    EXPECT_EQ(r.status, 4) << r.out;
    e2e::ExpectLines(r.out, Expand("c", ChangedSourceKept(Wine(), {})));
    EXPECT_EQ(Tree("c/src"), (std::vector<std::string>{"a.txt"}));
    EXPECT_EQ(Read("c/src/a.txt"), "saved");
    EXPECT_EQ(Read("c/dst/a.txt"), "data");
}

// A second save while the first one's file was set aside takes the name:
// the first save's file stays too, under a name of its own that the report
// gives.
TEST_P(Races, SecondSaveKeepsTheFirstUnderANameOfItsOwn) {
    if (Wine()) GTEST_SKIP() << kHandleDelete;
    Write("c/src/a.txt", "data");
    Mkdir("c/dst");
    RunResult r = Move("c", RunOptions{.input = "n", .faults = "ReplaceSourceBeforeDelete=0*2"});
    EXPECT_EQ(r.status, 4) << r.out;
    e2e::ExpectLines(r.out,
                     Expand("c", ChangedSourceKept(Wine(), {"       Its name was taken meanwhile: it is kept as {S}\\a.txt.kept"})));
    EXPECT_EQ(Tree("c/src"), (std::vector<std::string>{"a.txt", "a.txt.kept"}));
    EXPECT_EQ(Read("c/src/a.txt"), "saved");
    EXPECT_EQ(Read("c/src/a.txt.kept"), "saved");
    EXPECT_EQ(Read("c/dst/a.txt"), "data");
}

// A writer rewrites the source in place after its check, just before it
// is set aside: on a fine clock its last-write time shows it; within a
// coarse clock's grain only its data does.  Either way it stays.
TEST_P(Races, RewriteBetweenTheCheckAndTheDeleteKeepsTheSource) {
    if (Wine()) GTEST_SKIP() << kHandleDelete;
    for (const auto& [dir, clock] : {std::pair{"fine", "KELVOR_COARSE_CLOCK=0"}, {"coarse", "KELVOR_COARSE_CLOCK=2"}}) {
        SCOPED_TRACE(clock);
        const std::string d = dir;
        Write(d + "/src/a.txt", "data");
        Mkdir(d + "/dst");
        RunResult r = Move(d, RunOptions{.input = "n", .faults = "RewriteSourceBeforeDelete=0*1", .env = {clock}});
        EXPECT_EQ(r.status, 4) << r.out;
        e2e::ExpectLines(r.out, Expand(d, ChangedSourceKept(Wine(), {})));
        EXPECT_EQ(Tree(d + "/src"), (std::vector<std::string>{"a.txt"}));
        EXPECT_EQ(Read(d + "/src/a.txt"), "#ata");
        EXPECT_EQ(Read(d + "/dst/a.txt"), "data");
    }
}

// A real editor in a thread saves each file once by rename while the move
// runs, every delete held 20 ms as a preempted thread would be: whatever
// the timing, the last version of every file is kept at one end.
TEST_P(Races, SavesDuringASlowedMoveLoseNoVersion) {
    if (Wine()) GTEST_SKIP() << kHandleDelete;
    constexpr int kFiles = 40;
    for (int i = 0; i < kFiles; ++i) Write("c/src/f" + std::to_string(i), "old");
    Mkdir("c/dst");
    std::atomic<bool> started = false, done = false;
    std::thread editor([&] {
        while (!started) std::this_thread::yield();
        for (int i = 0; i < kFiles && !done; ++i) {
            std::string name = Host("c/src/f" + std::to_string(i));
            if (::access(name.c_str(), F_OK) != 0) continue;  // moved already
            std::FILE* out = std::fopen((name + ".new").c_str(), "w");
            if (out == nullptr) continue;
            std::fputs("new", out);
            std::fclose(out);
            std::rename((name + ".new").c_str(), name.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    });
    RunResult r = Move("c", RunOptions{.input = std::string(kFiles, 'n'),
                                       .faults = "unlinkat=DELAY:20",
                                       .onOutput = [&](const std::string&) { started = true; }});
    done = true;
    started = true;
    editor.join();
    EXPECT_TRUE(r.status == 0 || r.status == 4) << r.out;
    for (int i = 0; i < kFiles; ++i) {
        std::string f = "f" + std::to_string(i);
        bool newKept = (Exists("c/src/" + f) && Read("c/src/" + f) == "new") ||
                       (Exists("c/dst/" + f) && Read("c/dst/" + f) == "new");
        bool oldKept = (Exists("c/src/" + f) && Read("c/src/" + f) == "old") ||
                       (Exists("c/dst/" + f) && Read("c/dst/" + f) == "old");
        bool saved = Exists("c/src/" + f + ".new") || newKept;
        EXPECT_TRUE(newKept || (oldKept && !saved)) << f << "\n" << r.out;
    }
}

// A FIFO put at a source's name after its listing is no file to copy: the
// copy fails at once as for a changed source, instead of waiting for a
// writer for ever, and the FIFO stays.
TEST_P(Races, FifoAtASourceIsAChangedSourceAndHoldsNothing) {
    if (Wine()) GTEST_SKIP() << "FIFOs are the host's";
    Write("c/src/a.txt", "data");
    Mkdir("c/dst");
    RunResult r = Move("c", RunOptions{.input = "nn", .faults = "FifoAtSourceBeforeCopy=0", .timeoutSeconds = 30});
    EXPECT_EQ(r.status, 4) << r.out;
    e2e::ExpectLines(r.out,
                     Expand("c", Join({{"E005: File copy failed for {D}\\a.txt.", "Error: 1006 at location 5", "*",
                                        "       reading {H}", "       for {G}"},
                                       kStopAnsweredNo,
                                       {"", "Do you wish to retry the copy?", "Type y for Yes or n for No:  n", "",
                                        "", kLeftOne}})));
    struct stat st;
    ASSERT_EQ(::lstat(Host("c/src/a.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(Tree("c/dst"), std::vector<std::string>{});
}

KELVOR_E2E_SUITE(Races);

}  // namespace

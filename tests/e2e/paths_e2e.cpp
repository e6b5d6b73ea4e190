// The checks on the pattern and the destination, and the creation of a
// missing destination starting directory.  A destination makes a real run;
// the sources here hold nothing to move, so only the checks and the
// directory creation show.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

using e2e::RunOptions;

class Paths : public e2e::Case {};

TEST_P(Paths, MissingDestinationChainIsCreated) {
    Mkdir("src");
    Write("src/keep.txt", "k");
    auto r = Run({Drive("src"), "*.bak", Drive("dest/a/b")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Tree("dest"), (std::vector<std::string>{"a/", "a/b/"}));
    EXPECT_EQ(Read("src/keep.txt"), "k");
}

TEST_P(Paths, ExistingDestinationIsLeftAsItIs) {
    Mkdir("src");
    Write("dest/old.txt", "o");
    auto r = Run({Drive("src"), "*.bak", Drive("dest") + "\\"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Tree("dest"), (std::vector<std::string>{"old.txt"}));
}

struct Refusal {
    const char* name;         // also the row's own directory, made beforehand
    const char* pattern;
    const char* destination;  // '@' stands for the row's directory on t:
    const char* faults;
    const char* line;         // the numbered error's line
    int location;             // the diagnostic's location, 0 for none
    int lastError;            // the diagnostic's value
    std::vector<std::string> made;  // what the row's directory holds afterwards
};

// ReachDirectory is called for the missing level, then for the row's
// directory above it, which exists (the drive's root only when none of
// the levels can be reached), and for the missing level once it is made.
// The failed creation shows the order: the levels above the one that
// could not be made exist, nothing below it.
const Refusal kRefusals[] = {
    {"PatternWithDirectory", "sub\\*.bak", nullptr, "", "E008: File pattern cannot contain a directory.", 0, 0, {}},
    {"PatternWithDrive", "c:*.bak", nullptr, "", "E008: File pattern cannot contain a directory.", 0, 0, {}},
    {"DestinationWithoutDrive", "*.bak", "backup", "", "E010: Destination must include a drive and directory.", 0, 0,
     {}},
    {"DestinationWithoutDirectory", "*.bak", "t:backup", "", "E010: Destination must include a drive and directory.",
     0, 0, {}},
    {"DestinationWithExtension", "*.bak", "@\\dest.old", "",
     "E004: Destination directory cannot contain an extension.", 0, 0, {}},
    {"DoubledBackslash", "*.bak", "@\\x\\\\y", "", "E012: Unable to create destination starting directory, code: 4",
     0, 0, {}},
    {"CreationFails", "*.bak", "@\\x\\y\\z", "CreateDirectoryExA=5",
     "E012: Unable to create destination starting directory, code: 3", 3, 5, {"x/", "x/y/"}},
    {"CreatedCannotBeEntered", "*.bak", "@\\x", "ReachDirectory=5@2*1",
     "E012: Unable to create destination starting directory, code: 5", 5, 5, {"x/"}},
    {"RootCannotBeReached", "*.bak", "@\\x", "ReachDirectory=5@1",
     "E012: Unable to create destination starting directory, code: 1", 1, 5, {}},
    {"UnmappedDrive", "*.bak", "m:\\x", "", "E012: Unable to create destination starting directory, code: 1", 1, 3,
     {}},
};

TEST_P(Paths, BadPatternOrDestinationEndsTheRun) {
    Mkdir("src");
    for (const Refusal& row : kRefusals) {
        SCOPED_TRACE(row.name);
        Mkdir(row.name);
        std::vector<std::string> args = {Drive("src"), row.pattern};
        if (row.destination != nullptr)
            args.push_back(row.destination[0] == '@' ? Drive(row.name) + (row.destination + 1) : row.destination);
        auto r = Run(args, RunOptions{.faults = row.faults});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(Tree(row.name), row.made);
        std::vector<std::string> lines = e2e::Lines(r.out);
        ASSERT_EQ(lines.size(), row.location == 0 ? 1u : 3u) << r.out;
        EXPECT_EQ(lines[0], row.line);
        if (row.location == 0) continue;
        EXPECT_EQ(lines[1], "Error: " + std::to_string(row.lastError) + " at location " + std::to_string(row.location));
        EXPECT_TRUE(lines[2].starts_with("       ") && lines[2].size() > 7) << lines[2];
    }
}

// The run's two trees are opened by handle before any file is touched, so
// that no file is reached through a link put in the way; a root that
// cannot be opened ends the run there, and nothing moves.  The seam counts
// one use of OpenTrees for each root, the source's first.  A listing's
// destination that does not exist yet has no tree to open.
TEST_P(Paths, TreeThatCannotBeOpenedEndsTheRunBeforeAnyFile) {
    struct Row {
        const char* name;
        const char* faults;
        bool listOnly;
        std::vector<std::string> lines;
        int status;
    };
    // The source as the system was given it: natively its host path.
    const std::vector<std::string> sourceUnopened = {"E001: Unable to change to source directory.",
                                                     "Error: 5 at location 1", "*",
                                                     "       for " + (Wine() ? Drive("src") : Host("src"))};
    const std::vector<std::string> destinationUnopened = {
        "E012: Unable to create destination starting directory, code: 5", "Error: 5 at location 5", "*"};
    const Row rows[] = {
        {"Source", "OpenTrees=5@0*1", false, sourceUnopened, 2},
        {"Destination", "OpenTrees=5@1*1", false, destinationUnopened, 2},
        {"ListingsDestination", "OpenTrees=5@1*1", true, destinationUnopened, 2},
        {"MissingListingsDestination", "OpenTrees=3@1*1", true,
         {Drive("src/a.bak") + " --> ", "        --> " + Drive("dst/a.bak"), "",
          "Out of 1 files (0K), 1 files with 1 bytes were found."},
         0},
    };
    Write("src/a.bak", "a");
    Mkdir("dst");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {Drive("src"), "*.bak", Drive("dst")};
        if (row.listOnly) args.push_back("--dry-run");
        auto r = Run(args, RunOptions{.faults = row.faults});
        EXPECT_EQ(r.status, row.status);
        e2e::ExpectLines(r.out, row.lines);
        EXPECT_EQ(Read("src/a.bak"), "a");
        EXPECT_EQ(Tree("dst"), std::vector<std::string>{});
    }
}

// Lines of a move: the two transfer lines of each file, then the summary.
std::vector<std::string> MoveLines(const std::vector<std::pair<std::string, std::string>>& moves, int visited,
                                   const std::string& bytes, const char* verb) {
    std::vector<std::string> lines;
    for (const auto& [from, to] : moves) lines = e2e::Join({lines, e2e::Transferred(from, to)});
    return e2e::Join({lines, {"", e2e::Summary(visited, moves.size(), bytes, verb)}});
}

// A ":" inside a host name is part of the name at every depth: a top-level
// directory "t:" is not drive t:, "m:" not the unmapped drive m:.
TEST_P(Paths, NamesWithAColonAreNamesAtAnyDepth) {
    if (Wine()) GTEST_SKIP() << "Windows names cannot hold a colon";
    Write("src/t:/inner.txt", "1");
    Write("src/m:/deep/x.txt", "2");
    Write("src/a/b:/y.txt", "3");
    Write("src/10:30 notes.txt", "4");
    auto list = Run({Drive("src"), "*.*"});
    EXPECT_EQ(list.status, 0);
    e2e::ExpectLines(list.out,
                     {Drive("src/10:30 notes.txt") + " *FOUND*", Drive("src/a/b:/y.txt") + " *FOUND*",
                      Drive("src/m:/deep/x.txt") + " *FOUND*", Drive("src/t:/inner.txt") + " *FOUND*", "",
                      "Out of 9 files (0K), 4 files with 4 bytes were found."});
    // The move goes without t:, which would move the whole of drive t: were
    // it read as a drive.
    ASSERT_EQ(::unlink(Host("src/t:/inner.txt").c_str()), 0);
    ASSERT_EQ(::rmdir(Host("src/t:").c_str()), 0);
    auto move = Run({Drive("src"), "*.*", Drive("dst")});
    EXPECT_EQ(move.status, 0);
    EXPECT_EQ(Tree("dst"), (std::vector<std::string>{"10:30 notes.txt", "a/", "a/b:/", "a/b:/y.txt", "m:/",
                                                      "m:/deep/", "m:/deep/x.txt"}));
    EXPECT_EQ(Tree("src"), (std::vector<std::string>{"a/", "a/b:/", "m:/", "m:/deep/"}));
    EXPECT_EQ(Read("dst/m:/deep/x.txt"), "2");
}

// A drive letter prints in lower case on both sides of a transfer, however
// the root came: typed in upper case, or named by the system as the start
// directory (Wine names it in upper case, through whichever of its drives
// holds it).
TEST_P(Paths, DriveLettersPrintInLowerCaseOnBothSides) {
    struct Row {
        std::string name;  // also the row's directory
        std::string source;
        std::string dest;
        std::string cwd;
    };
    const Row rows[] = {
        {"UpperSource", Drive("UpperSource/src", 'T'), Drive("UpperSource/dst"), ""},
        {"UpperDestination", Drive("UpperDestination/src"), Drive("UpperDestination/dst", 'T'), ""},
        {"StartDirectory", ".", Drive("StartDirectory/dst", 'T'), "StartDirectory/src"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Write(row.name + "/src/a.txt", "a");
        auto r = Run({row.source, "*.txt", row.dest, "/c"}, RunOptions{.cwd = row.cwd});
        EXPECT_EQ(r.status, 0);
        std::vector<std::string> lines = e2e::Lines(r.out);
        ASSERT_EQ(lines.size(), 4u) << r.out;
        const std::string& source = lines[0];
        if (row.cwd.empty()) {
            EXPECT_EQ(source, Drive(row.name + "/src/a.txt") + " --> ");
        } else {
            EXPECT_TRUE(source.size() > 3 && source[0] >= 'a' && source[0] <= 'z' && source.substr(1, 2) == ":\\")
                << source;
            EXPECT_TRUE(source.ends_with(caseName + "\\" + row.name + "\\src\\a.txt --> ")) << source;
        }
        EXPECT_EQ(lines[1], "        --> " + Drive(row.name + "/dst/a.txt"));
        EXPECT_EQ(lines[3], "Out of 1 files (0K), 1 files with 1 bytes were copied.");
    }
}

// An empty source names no directory: error 1, as changing into "" fails
// on Windows, never a run over the start directory.  A start that fails
// makes no destination.  An empty destination is error 10.
TEST_P(Paths, EmptySourceIsError1AndEmptyDestinationError10) {
    Write("here/a.txt", "a");
    for (bool withDestination : {false, true}) {
        SCOPED_TRACE(withDestination);
        std::vector<std::string> args = {"", "*.*"};
        if (withDestination) args.push_back(Drive("dst"));
        auto r = Run(args, RunOptions{.cwd = "here"});
        EXPECT_EQ(r.status, 2);
        std::vector<std::string> lines = e2e::Lines(r.out);
        ASSERT_EQ(lines.size(), 3u) << r.out;
        EXPECT_EQ(lines[0], "E001: Unable to change to source directory.");
        EXPECT_TRUE(lines[1].starts_with("Error: ") && lines[1].ends_with(" at location 1")) << lines[1];
        EXPECT_EQ(Tree("here"), (std::vector<std::string>{"a.txt"}));
        EXPECT_FALSE(Exists("dst"));
    }
    auto r = Run({Drive("here"), "*.*", ""});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "E010: Destination must include a drive and directory.\n");
    EXPECT_EQ(Tree("here"), (std::vector<std::string>{"a.txt"}));
}

// ".." at a drive's root stays there, in the source and in the
// destination, however many there are: t:\..\<case> is t:\<case>.
TEST_P(Paths, DotDotStaysAtTheDriveRoot) {
    Write("src/sub/a.txt", "a");
    std::string up = "t:\\..\\..\\" + caseName;
    auto list = Run({up + "\\src", "*.*"});
    EXPECT_EQ(list.status, 0);
    e2e::ExpectLines(list.out,
                     {up + "\\src\\sub\\a.txt *FOUND*", "", "Out of 2 files (0K), 1 files with 1 bytes were found."});
    std::string destination = "t:\\..\\" + caseName + "\\dst\\..\\..\\..\\" + caseName + "\\dst";
    auto move = Run({up + "\\.\\src\\sub\\..", "*.*", destination});
    EXPECT_EQ(move.status, 0) << move.out;
    EXPECT_EQ(Tree("dst"), (std::vector<std::string>{"sub/", "sub/a.txt"}));
    EXPECT_EQ(Tree("src"), (std::vector<std::string>{"sub/"}));
    struct stat st;
    EXPECT_NE(::lstat((std::string(KELVOR_E2E_ROOT) + "/../" + caseName).c_str(), &st), 0)
        << "a directory was made beside the drive's directory";
}

// The native build reads "/" as "\" in every path argument, and a host
// path in the source or destination place through the drive map.
TEST_P(Paths, SlashesAndHostPathsInTheNativeBuild) {
    if (Wine()) GTEST_SKIP() << "the Windows build keeps the Windows rules";
    Write("src/a.doc", "a");
    Write("src/sub/b.doc", "bb");
    auto Moves = [this](const std::string& dst) {
        return MoveLines({{Drive("src/a.doc"), dst + "\\a.doc"}, {Drive("src/sub/b.doc"), dst + "\\sub\\b.doc"}}, 3,
                         "3 bytes", "copied");
    };
    struct Row {
        std::string source, destination;
        std::string printed;  // the destination as the transfer lines name it
        std::string made;     // the destination directory, relative to the case
    };
    std::string slashed = "t:/" + caseName;
    const Row rows[] = {
        {slashed + "/src", slashed + "/new/dst", Drive("new/dst"), "new/dst"},
        {Drive("src"), "t:\\" + caseName + "/mixed\\dst/", Drive("mixed/dst") + "\\", "mixed/dst"},
        {Host("src"), Host("host/dst"), Drive("host/dst"), "host/dst"},
        {Host("src") + "/", Host("x") + "/..//host2/./dst/", Drive("host2/dst"), "host2/dst"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.source + " " + row.destination);
        auto r = Run({row.source, "*.doc", row.destination, "/c"});
        EXPECT_EQ(r.status, 0);
        std::vector<std::string> expected = Moves(row.printed);
        if (row.printed.ends_with("\\")) {  // a destination as typed, trailing separator and all
            for (std::string& line : expected) {
                auto at = line.find(row.printed + "\\");
                if (at != std::string::npos) line.erase(at + row.printed.size(), 1);
            }
        }
        e2e::ExpectLines(r.out, expected);
        EXPECT_EQ(Tree(row.made), (std::vector<std::string>{"a.doc", "sub/", "sub/b.doc"}));
    }
    // A relative source with "/" is made absolute like one with "\".
    auto relative = Run({"src/sub", "*.doc"});
    e2e::ExpectLines(relative.out,
                     {Drive("src/sub/b.doc") + " *FOUND*", "", "Out of 1 files (0K), 1 files with 2 bytes were found."});
}

// What stays a switch in the destination place, and what is a host path
// there though it has no further "/": an existing host directory.  /u
// makes the run against /tmp write nothing.
TEST_P(Paths, SwitchesStaySwitchesBesideHostPaths) {
    if (Wine()) GTEST_SKIP() << "the Windows build keeps the Windows rules";
    std::string name = "kelvor-e2e-" + caseName + ".txt";
    Write("src/" + name, "x");
    std::string found = Drive("src/" + name) + " *FOUND*";
    struct Row {
        std::vector<std::string> rest;
        int status;
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {{"/c"}, 0, {found, "", "Out of 1 files (0K), 1 files with 1 bytes were found."}},
        {{"/c-"}, 0, {found, "", "Out of 1 files (0K), 1 files with 1 bytes were found."}},
        {{"/d:2000/2/14"}, 2, {"E020: Date out of range or bad format, code:2."}},
        {{"/no-such-kelvor-directory"}, 0, {found, "", "Out of 1 files (0K), 1 files with 1 bytes were found."}},
        {{"/tmp", "/u"}, 0, {"** FILE " + Drive("src/" + name) + " DOES NOT EXIST AT TARGET **"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.rest));
        std::vector<std::string> args = {Drive("src"), "*.*"};
        args.insert(args.end(), row.rest.begin(), row.rest.end());
        auto r = Run(args);
        EXPECT_EQ(r.status, row.status);
        e2e::ExpectLines(r.out, row.lines);
    }
    struct stat st;
    EXPECT_NE(::lstat(("/tmp/" + name).c_str(), &st), 0);
    EXPECT_TRUE(Exists("src/" + name));
}

// A host path that no mapped drive holds is refused, naming it; so is a
// malformed KELVOR_DRIVES entry, before anything is done.
TEST_P(Paths, UnreachableHostPathsAndMalformedDriveEntriesEndAtStart) {
    if (Wine()) GTEST_SKIP() << "drive mapping is the POSIX build's";
    Write("src/a.txt", "a");
    std::string t = "t=" + std::string(KELVOR_E2E_ROOT);
    auto r = Run({Drive("src"), "*.*", "/var/kelvor-e2e/dst"},
                 RunOptions{.env = {"KELVOR_DRIVES=" + t + ";z=" + Host("zz")}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "The host path /var/kelvor-e2e/dst lies on no drive: map a drive to it or to a directory above "
                     "it in KELVOR_DRIVES (letter=directory, separated by \";\").\n");
    for (std::string entry : {" c=/home/me", "c:/home/me", "c=~/docs", "c=", "cc=/x", "1=/x", "c"}) {
        SCOPED_TRACE(entry);
        auto bad = Run({Drive("src"), "*.*", Drive("dst")}, RunOptions{.env = {"KELVOR_DRIVES=" + t + ";" + entry}});
        EXPECT_EQ(bad.status, 2);
        EXPECT_EQ(bad.out, "KELVOR_DRIVES: the entry \"" + entry +
                               "\" is not of the form letter=directory (entries separated by \";\", each directory "
                               "absolute: KELVOR_DRIVES='a=/media/usb;c=/home/me').\n");
        EXPECT_FALSE(Exists("dst"));
        EXPECT_TRUE(Exists("src/a.txt"));
    }
    // Empty entries are no entries.
    auto good = Run({Drive("src"), "*.*"}, RunOptions{.env = {"KELVOR_DRIVES=;" + t + ";;"}});
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(e2e::Lines(good.out).front(), Drive("src/a.txt") + " *FOUND*");
}

KELVOR_E2E_SUITE(Paths);

}  // namespace

// The checks on the pattern and the destination, and the creation of a
// missing destination starting directory.  A destination makes a real run;
// the sources here hold nothing to move, so only the checks and the
// directory creation show.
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

// SetCurrentDirectoryA is called once to try the destination, then for the
// root, the case directory, the row's directory and the missing level, which
// is created, entered and left again.  The failed creation shows the order:
// the levels above the one that could not be made exist, nothing below it.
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
    {"CreationFails", "*.bak", "@\\x\\y\\z", "CreateDirectoryA=5@2",
     "E012: Unable to create destination starting directory, code: 3", 3, 5, {"x/", "x/y/"}},
    {"CreatedCannotBeEntered", "*.bak", "@\\x", "SetCurrentDirectoryA=5@5*1",
     "E012: Unable to create destination starting directory, code: 5", 5, 5, {"x/"}},
    {"SavedCannotBeEnteredAgain", "*.bak", "@\\x", "SetCurrentDirectoryA=5@6*1",
     "E012: Unable to create destination starting directory, code: 9", 9, 5, {"x/"}},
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

KELVOR_E2E_SUITE(Paths);

}  // namespace

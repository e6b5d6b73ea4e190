// Single-key answers at a yes/no question, with keys fed on standard input:
// the overwrite question for a source older than its destination.
#include "harness.h"

namespace {

using e2e::RunOptions;

class Prompts : public e2e::Case {};

TEST_P(Prompts, AnswersAreOneKeyEachAndBadKeysAskAgain) {
    const std::string question = "Do you wish to overwrite destination?";
    const std::string type = "Type y for Yes or n for No:  ";
    struct Row {
        const char* name;
        std::string keys;
        int status;
        bool copied;
        std::vector<std::string> dialogue;  // the lines from the question on
    };
    const Row rows[] = {
        {"digit", "7y", 0, true, {question, type + "7", "", type + "y", ""}},
        {"letter", "xY", 0, true, {question, type + "x", "", question, type + "Y", ""}},
        {"lower", "n", 0, false, {question, type + "n", ""}},
        // Input that ends is the answer n, said in one line; the run goes
        // on and ends with the status of a run that left a file behind.
        {"ended", "q", 4, false, {question, type + "q", "", question, type, "        No key can be read: answered n."}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string dir = row.name;
        Write(dir + "/src/a.txt", "new");
        SetTime(dir + "/src/a.txt", 1600000000);
        Write(dir + "/dst/a.txt", "old");
        SetTime(dir + "/dst/a.txt", 1600000100);
        auto r = Run({Drive(dir + "/src"), "*.*", Drive(dir + "/dst")}, RunOptions{.input = row.keys});
        EXPECT_EQ(r.status, row.status) << r.out;
        std::vector<std::string> lines = e2e::Lines(r.out);
        ASSERT_GE(lines.size(), 2u + row.dialogue.size()) << r.out;
        EXPECT_EQ(lines[0], "Source file is older than Destination file:");
        std::vector<std::string> dialogue(lines.begin() + 2, lines.begin() + 2 + row.dialogue.size());
        EXPECT_EQ(dialogue, row.dialogue) << r.out;
        EXPECT_EQ(Read(dir + "/dst/a.txt"), row.copied ? "new" : "old");
        EXPECT_EQ(Exists(dir + "/src/a.txt"), !row.copied);
        // A summary only when the file was moved.
        EXPECT_EQ(r.out.find("Out of") != std::string::npos, row.copied) << r.out;
        EXPECT_EQ(r.out.find("\nNot transferred: 1 files, each named above.\n") != std::string::npos, row.status == 4)
            << r.out;
    }
}

KELVOR_E2E_SUITE(Prompts);

}  // namespace

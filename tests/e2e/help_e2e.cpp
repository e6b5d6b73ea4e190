// The interactive help: started without arguments or with one switch, it
// shows the usage banner and the menu, and answers one key press per choice
// until q or x ends it with status 3.
#include <string>

#include "harness.h"

namespace {

using e2e::RunOptions;

const std::string kBanner =
    "\nKELVOR Usage, Version " KELVOR_VERSION "\n\nShort Syntax:\n"
    "    KELVOR source_dir file_pattern destination_dir [modifiers]\n\n";

const std::string kMenu =
    "\nEnter:\n    I for Introduction\n    S for Syntax except modifiers\n    M for switch Modifiers\n"
    "    D for design Details\n    E for motivation & Example\n    A for Author\n    Q or X to exit\n";

const std::string kModifiers =
    "modifiers = single character command line arguments that\n  modify the behavior of the multiple file move.  Each\n"
    "  modifier is proceeded with either a / or -.\n\n    /a = Add new files only; do not replace.\n"
    "    /b = last modified date must be Before this day.\n    /c = Copy files only, do not do the default move.\n"
    "    /d = last modified Date must be on or after this day.\n    /e = if source & target dates & sizes are Equal,\n"
    "         don't bother to move or copy.\n    /r = reset Read only files at source to normal & delete;\n"
    "         this is instead of just copying read-only files.\n"
    "    /u = Update existing files only, do not add new files.\n"
    "    /1 = restrict move to single source directory;\n         instead of traversing all subdirectories.\n\n"
    "  Date format for /b:date and /d:date is YEAR-MONTH-DAY\n         For example:  /d:2000-2-14\n"
    "         (Note that year must be four digits and\n          argument cannot contain spaces)\n";

const std::string kPause = "\nHit a key to continue...";

// The menu's prompt, with the empty line of its question, answered by key.
std::string Prompt(char key) {
    std::string prompt = "\nType a letter:  ";
    prompt += key;
    prompt += "\n\n";
    return prompt;
}

int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class Help : public e2e::Case {};

// Everything after the first menu, for the keys typed there; each ends
// the help with status 3.
TEST_P(Help, KeysAtTheMenu) {
    struct Row {
        const char* keys;
        std::string afterMenu;
    };
    const Row rows[] = {
        {"q", Prompt('q')},
        {"X", Prompt('X')},
        // A letter without a page asks again without the menu; a key that
        // is no letter repeats only the "Type" line.
        {"bq", Prompt('b') + Prompt('q')},
        {"7x", Prompt('7') + Prompt('x').substr(1)},
        // The pause takes the z without echoing it.
        {"mzq", Prompt('m') + kModifiers + kPause + kMenu + Prompt('q')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.keys);
        auto r = Run({}, RunOptions{.input = row.keys});
        EXPECT_EQ(r.status, 3);
        ASSERT_TRUE(r.out.starts_with(kBanner)) << r.out;
        auto menu = r.out.find(kMenu);
        ASSERT_NE(menu, std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(menu + kMenu.size()), row.afterMenu);
    }
}

// Each page pauses where it should: S between the syntax and its example,
// D between its halves and after, M and E after; the others not at all.
// C shows the banner again.
TEST_P(Help, PagesPauseForOneKeyEach) {
    struct Row {
        char letter;
        int pauses;
        bool pauseBeforeMenu;
        const char* afterFirstPause;  // a line shown only once the key is pressed
    };
    const Row rows[] = {
        {'c', 0, false, nullptr},
        {'i', 0, false, nullptr},
        {'s', 1, false, "      kelvor c:\\ *.txt\n"},
        {'m', 1, true, nullptr},
        {'d', 2, true, nullptr},
        {'e', 1, true, nullptr},
        {'a', 0, false, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.letter);
        std::string keys = std::string(1, row.letter) + std::string(row.pauses, '!') + "q";
        auto r = Run({}, RunOptions{.input = keys});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(Count(r.out, kPause), row.pauses);
        EXPECT_EQ(Count(r.out, "continue...!"), 0) << "a pause echoed its key";
        EXPECT_EQ(Count(r.out, kMenu), 2);
        EXPECT_EQ(Count(r.out, kBanner), row.letter == 'c' ? 2 : 1);
        EXPECT_EQ(Count(r.out, kPause + kMenu), row.pauseBeforeMenu ? 1 : 0);
        EXPECT_TRUE(r.out.ends_with(kMenu + Prompt('q'))) << r.out;
        if (row.afterFirstPause != nullptr) {
            EXPECT_GT(r.out.find(row.afterFirstPause), r.out.find(kPause)) << r.out;
        }
    }
}

TEST_P(Help, OneSwitchOtherThanTOpensIt) {
    for (const char* option : {"/?", "/h", "-H"}) {
        SCOPED_TRACE(option);
        auto r = Run({option}, RunOptions{.input = "q"});
        EXPECT_EQ(r.status, 3);
        EXPECT_TRUE(r.out.starts_with(kBanner)) << r.out;
        EXPECT_TRUE(r.out.ends_with(kMenu + Prompt('q'))) << r.out;
    }
}

// With no key to come, the menu's prompt cannot be answered: one line, and
// the status of quitting the help.
TEST_P(Help, EndOfInputAtTheMenuStops) {
    auto r = Run({}, RunOptions{.input = ""});
    EXPECT_EQ(r.status, 3);
    std::string prompt = kMenu + "\nType a letter:  ";
    auto at = r.out.find(prompt);
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string rest = r.out.substr(at + prompt.size());
    ASSERT_TRUE(rest.starts_with("\n")) << rest;
    EXPECT_EQ(Count(rest, "\n"), 2) << rest;
    EXPECT_TRUE(rest.ends_with("\n")) << rest;
    EXPECT_GT(rest.size(), 2u) << rest;
}

// --help and --version print and end with status 0; with no key to come,
// a wait for one would end with status 3 instead.
TEST_P(Help, LongOptionsPrintWithoutWaiting) {
    auto version = Run({"--version"}, RunOptions{.input = ""});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "kelvor " KELVOR_VERSION "\n");

    auto help = Run({"--help"}, RunOptions{.input = ""});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: kelvor SOURCE_DIR PATTERN [DESTINATION_DIR] [SWITCHES]\n")) << help.out;
    for (const char* part : {"\nSwitches (", "  /b:DATE ", "  /1 ", "  /n        the same as /l; so is --dry-run",
                             "\nDates: YEAR-MONTH-DAY", "\nPatterns ", "  [!SET] ", "\nUnattended (",
                             "\nExit status:\n", "\n  4         done, but", "129 130 141 143", "\nDrives: ",
                             "KELVOR_DRIVES='a=/media/usb;"}) {
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(Count(help.out, kMenu), 0);
    EXPECT_EQ(Count(help.out, "Hit a key"), 0);
    for (const std::string& line : e2e::Lines(help.out)) EXPECT_LE(line.size(), 79u) << line;
}

KELVOR_E2E_SUITE(Help);

}  // namespace

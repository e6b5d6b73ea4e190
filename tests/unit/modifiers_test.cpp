// The switch parser, the date lookup and the date reader: one table each,
// and the two fatal ends of the parser as death tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "run/run.h"

namespace {

// A writable argument vector, as the start-up code hands it over.
struct Arguments {
    // The member is built first from the moved parameter, then the pointers are taken from it.
    // They stay valid only while texts is neither resized nor given longer strings, and a copied
    // Arguments would still point at the strings of its source.
    explicit Arguments(std::vector<std::string> texts) : texts(std::move(texts)) {
        // The this-> matters: plain texts is the parameter here, already moved from.
        for (std::string& text : this->texts) pointers.push_back(text.data());
        // The vector ends in a null pointer, as argv does, and Count() leaves it out.
        pointers.push_back(nullptr);
    }
    int Count() const { return static_cast<int>(texts.size()); }
    char** Vector() { return pointers.data(); }
    std::vector<std::string> texts;
    std::vector<char*> pointers;
};

std::uint64_t Units(const platform::FILETIME& t) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // A high half of 1 and a low half of 0 give 4294967296.
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

struct ModifierCase {
    std::vector<std::string> args;
    // Parsing starts at this index: the row with 2 leaves its two leading paths unread and
    // unchanged.
    int first;
    // Bits already set before the call; a row can so show that a switch clears its own bit and
    // keeps the others.
    ModifierSet start;
    ModifierSet expected;
    std::vector<std::string> rewritten;  // the arguments afterwards
};

// The digits 0 to 5 take the bits from 26 up, so /0 gives bit 26 and /5 gives bit 31. The switch
// /? counts as H and is rewritten as such. Later arguments win over earlier ones, as the two
// orders of /a and /a- show.
const ModifierCase kModifierCases[] = {
    {{"/a"}, 0, 0, AddNewOnly, {"/A"}},
    {{"-b", "/C"}, 0, 0, WrittenBefore | CopyOnly, {"-B", "/C"}},
    {{"/z", "/0", "/5"}, 0, 0, ModifierBit('Z') | (1u << 26) | (1u << 31), {"/Z", "/0", "/5"}},
    {{"/?"}, 0, 0, ModifierBit('H'), {"/H"}},
    {{"/a", "/a-"}, 0, 0, 0, {"/A", "/A-"}},
    {{"/a-", "/a"}, 0, 0, AddNewOnly, {"/A-", "/A"}},
    {{"/3-"}, 0, MatchAll | CopyOnly, CopyOnly, {"/3-"}},
    {{"/d:2000-1-1"}, 0, 0, WrittenFrom, {"/D:2000-1-1"}},
    {{"/ex-"}, 0, 0, SkipEqual, {"/Ex-"}},  // only the third character clears
    {{"c:\\src", "*.*", "/t"}, 2, 0, EndAtOnce, {"c:\\src", "*.*", "/T"}},
};

TEST(ParseModifiers, SetsAndClearsBitsAndUpperCasesTheSwitchInPlace) {
    for (const ModifierCase& c : kModifierCases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Arguments args(c.args);
        // The parser writes through the pointers into args.texts, so this call must come before
        // the comparison of the texts. The table row itself stays as it was, because args holds a
        // copy.
        EXPECT_EQ(ParseModifiers(c.start, c.first, args.Count(), args.Vector()), c.expected);
        EXPECT_EQ(args.texts, c.rewritten);
    }
}

struct BadSwitchCase {
    std::vector<std::string> args;
    const char* diagnostic;
};

// Location 100 is for an argument that starts with neither / nor -, the empty one included;
// location 101 is for a switch whose next character is not accepted, or is absent.
const BadSwitchCase kBadSwitchCases[] = {
    {{"c:\\x"}, "Error: 160 at location 100"},
    {{""}, "Error: 160 at location 100"},
    {{"/a", "x"}, "Error: 160 at location 100"},
    {{"/6"}, "Error: 87 at location 101"},
    {{"-9"}, "Error: 87 at location 101"},
    {{"/"}, "Error: 87 at location 101"},
    {{"/:"}, "Error: 87 at location 101"},
    {{"/6", "x"}, "Error: 87 at location 101"},  // the first bad argument ends it
};

// The diagnostic goes to standard output; the death test reads standard error.
void ParseWithOutputOnStderr(Arguments& args) {
    // Text still buffered for standard output has to leave before the descriptor changes, or it
    // would turn up in standard error too.
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    // The result is dropped because each row must end the process in here; a return would fail the
    // death test.
    ParseModifiers(0, 0, args.Count(), args.Vector());
}

TEST(ParseModifiersDeathTest, BadArgumentEndsWithItsLocationAndStatus1) {
    for (const BadSwitchCase& c : kBadSwitchCases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Arguments args(c.args);
        // The statement runs in a child process, so the redirected output and the exit do not
        // touch the test itself. The diagnostic is a regular expression searched for anywhere in
        // the child's standard error.
        EXPECT_EXIT(ParseWithOutputOnStderr(args), ::testing::ExitedWithCode(1), c.diagnostic);
    }
}

struct ValueCase {
    std::vector<std::string> args;
    char letter;
    int argument;      // index of the argument the value lies in; -1 for none
    const char* value;
};

// A value needs a colon as third character and at least one character after it; otherwise the
// answer is null.
const ValueCase kValueCases[] = {
    {{"/d:2000-1-1"}, 'D', 0, "2000-1-1"},
    {{"/b:1", "/d:2"}, 'D', 1, "2"},
    {{"/a", "/b:x"}, 'B', 1, "x"},
    {{"/d"}, 'D', -1, nullptr},
    {{"/d:"}, 'D', -1, nullptr},
    {{"/dx2000-1-1"}, 'D', -1, nullptr},
    {{"/d", "/d:2000-1-1"}, 'D', -1, nullptr},  // only the first /d counts
    {{"/a", "/c"}, 'D', -1, nullptr},
};

TEST(FindModifierValue, ReturnsTheTextAfterTheColonOfTheFirstArgumentWithTheLetter) {
    for (const ValueCase& c : kValueCases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Arguments args(c.args);
        // The arguments go in as typed, without ParseModifiers having upper-cased them, so the
        // lookup itself must accept /d for 'D'.
        const char* value = FindModifierValue(c.letter, 0, args.Count(), args.Vector());
        if (c.argument < 0) {
            EXPECT_EQ(value, nullptr);
            // Without this the -1 would be used as an index below.
            continue;
        }
        // Comparing addresses shows that the value lies in the argument itself and is no copy; 3
        // skips the switch character, the letter and the colon.
        EXPECT_EQ(value, args.Vector()[c.argument] + 3);
        EXPECT_STREQ(value, c.value);
    }
}

struct DateCase {
    const char* text;
    int code;
    std::uint64_t bound;  // 100-ns units since 1601-01-01, for code 0
};

// This lies 44 days after k2000Jan1: 44 * 864000000000 = 38016000000000.
constexpr std::uint64_t k2000Feb14 = 125949600000000000ull;
constexpr std::uint64_t k2000Jan1 = 125911584000000000ull;
constexpr std::uint64_t kDayUnits = 864000000000ull;

// The codes follow the text from left to right: 1 year, 2 first separator, 3 month, 4 second
// separator, 5 day, 6 trailing text. Code 7 comes last, for numbers that pass those checks but
// give no convertible date, such as 2000-2-30 or a year before 1601.
const DateCase kDateCases[] = {
    {"2000-2-14", 0, k2000Feb14},
    {"2000-02-14", 0, k2000Feb14},
    {"+2000-+1-+1", 0, k2000Jan1},
    {"2000- 1-1", 0, k2000Jan1},
    {" \t2000-1-1", 0, k2000Jan1},
    {"5000-12-31", 0, 1072935072000000000ull},
    {"1601-1-1", 0, 0},
    {"0-1-1", 1, 0},
    {"5001-1-1", 1, 0},
    {"-1-1-1", 1, 0},
    {"4294967297-1-1", 1, 0},  // saturates rather than wrapping round to 1
    {"abc", 1, 0},
    {"", 1, 0},
    {"2000/2/14", 2, 0},
    {"2000", 2, 0},
    {"2000-13-1", 3, 0},
    {"2000-0-1", 3, 0},
    {"2000-", 3, 0},
    {"2000--1-1", 3, 0},
    {"2000-4294967297-1", 3, 0},
    {"2000-2", 4, 0},
    {"2000-1-32", 5, 0},
    {"2000-1-0", 5, 0},
    {"2000-1-", 5, 0},
    {"2000-2-14x", 6, 0},
    {"2000-1-1 ", 6, 0},
    {"2000-1-1-1", 6, 0},
    {"2000-2-29", 0, k2000Feb14 + 15 * kDayUnits},  // 2000 is a leap year: divisible by 400
    {"2000-3-1", 0, k2000Feb14 + 16 * kDayUnits},
    {"2000-4-30", 0, k2000Feb14 + 76 * kDayUnits},
    {"2000-2-30", 7, 0},
    {"1900-2-29", 7, 0},  // divisible by 100, not by 400
    {"2001-2-29", 7, 0},
    {"2100-2-29", 7, 0},
    {"2000-4-31", 7, 0},
    {"2000-6-31", 7, 0},
    {"2000-11-31", 7, 0},
    {"1600-1-1", 7, 0},
    {"-4294967295-1-1", 7, 0},  // negated modulo 2^32: the year 1
};

TEST(ParseDateBound, ChecksInOrderAndGivesMidnightUtc) {
    for (const DateCase& c : kDateCases) {
        SCOPED_TRACE(c.text);
        // Both halves start as junk, so a success must write them; with zeros, the row for
        // 1601-1-1 would pass even if nothing were stored.
        platform::FILETIME bound{0xDEADBEEF, 0xDEADBEEF};
        // Cleared for each row, so that an error seen below cannot be left over from an earlier
        // one.
        platform::SetLastError(0);
        EXPECT_EQ(ParseDateBound(c.text, &bound), c.code);
        if (c.code == 0) {
            EXPECT_EQ(Units(bound), c.bound);
        }
        // The failed conversion's diagnostic reports the invalid parameter.
        if (c.code == 7) {
            EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_PARAMETER);
        }
    }
}

}  // namespace

// The name matcher and the pattern validator: one table each for the cases
// worth keeping, and a randomised comparison of the star logic against a
// plain recursive glob.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "pattern/pattern.h"

namespace {

struct MatchCase {
    const char* pattern;
    const char* name;
    MatchResult result;
};

const MatchCase kMatchCases[] = {
    {"*", "abc", Matched},
    {"*", "", Matched},
    {"**", "", TextShorter},  // only a single final star matches an exhausted name
    {"a**", "a", TextShorter},
    {"a*", "a", Matched},
    {"", "", Matched},
    {"", "a", TextLonger},
    {"a", "", TextShorter},
    {"?", "", TextShorter},
    {"??", "a", TextShorter},
    {"*?", "", TextShorter},
    {"*a", "ba", Matched},
    {"*a", "ab", TextShorter},
    {"*a*b", "xayb", Matched},
    {"*.*", "abc", TextShorter},  // no dot in the name
    {"*.bak", "x.bak2", TextShorter},
    {"*.??~", "file.tx~", Matched},
    {"[a-c]", "b", Matched},
    {"[c-a]", "b", Matched},
    {"[!a-c]", "b", ClassMismatch},
    {"[^a-c]", "d", Matched},
    {"[!!]", "!", ClassMismatch},    // the first ! inverts, the second is a member
    {"[a-b-c]", "-", Matched},       // a range, then - and c as single members
    {"[a\\]]", "]", Matched},
    {"[a\\]]", "a", Matched},  // the rest of the set is skipped past the escaped ]
    {"[a-\\]]", "b", ClassMismatch},  // a..] is the same range as ]..a
    {"[]", "a", BadPattern},
    {"[!]", "a", BadPattern},
    {"[a-", "a", BadPattern},
    {"[a", "a", BadPattern},  // even though a is a member
    {"\\*", "*", Matched},
    {"\\*", "a", CharMismatch},
    {"a\\", "a", TextShorter},  // the name ends before the escape is reached
    {"\\", "a", BadPattern},
    {"*\\[", "x[", Matched},
    {"*[ab]", "xxc", TextShorter},
    {"a", "A", CharMismatch},  // folding is the caller's business
    {"[a-z]", "\xE9", ClassMismatch},  // 0xE9 compares as -23, below 'a'
    {"[!a-c]", "\xE9", Matched},
    {"[\xE9-a]", "Z", Matched},        // -23..97 holds every ASCII letter below 'a'
    {"[a-\xE9]", "\xF0", Matched},     // 0xF0 is -16, inside -23..97
    {"\xE9*", "\xE9t\xE9", Matched},
    {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", Matched},
    {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", TextShorter},
    {"*[ab]c", "xacbc", Matched},  // a set after a star is tried at every position
    {"*[", "x[", BadPattern},
    {"*\\", "a", BadPattern},
};

TEST(MatchName, EdgeCases) {
    for (const MatchCase& c : kMatchCases) {
        EXPECT_EQ(MatchName(c.pattern, c.name), c.result) << "pattern \"" << c.pattern << "\" name \"" << c.name << '"';
        EXPECT_EQ(NameMatches(c.pattern, c.name), c.result == Matched) << c.pattern;
    }
}

struct ValidateCase {
    const char* pattern;
    bool hasWildcards;
    bool valid;
    int code;
};

const ValidateCase kValidateCases[] = {
    {"abc", false, true, PatternOk},
    {"a]b!^-", false, true, PatternOk},
    {"*.bak", true, true, PatternOk},
    {"file?.txt", true, true, PatternOk},
    {"a\\", true, false, EscapeAtEnd},
    {"[", true, false, NoClosingBracket},
    {"[]", true, false, EmptyClass},
    {"[a", true, false, NoClosingBracket},
    {"[a-", true, false, BadRange},
    {"[a-]", true, false, BadRange},
    {"[a-b", true, false, NoClosingBracket},
    {"[a-b]", true, true, PatternOk},
    {"[\\", true, false, EscapeAtEnd},
    {"[a\\", true, false, EscapeAtEnd},
    {"[a-\\", true, false, EscapeAtEnd},
    {"[a-\\b]", true, true, PatternOk},
    {"x[!]", true, true, PatternOk},  // the matcher refuses this one itself
    {"\\\\", true, true, PatternOk},
    {"[a-b-c]*[!x]", true, true, PatternOk},
    {"*[a]x[", true, false, NoClosingBracket},  // a later set is still checked
};

TEST(ValidatePattern, EdgeCases) {
    for (const ValidateCase& c : kValidateCases) {
        int code = 99;
        EXPECT_EQ(HasWildcards(c.pattern), c.hasWildcards) << c.pattern;
        EXPECT_EQ(ValidatePattern(c.pattern, &code), c.valid) << c.pattern;
        EXPECT_EQ(code, c.code) << c.pattern;
    }
}

// Plain glob: "*" any sequence, "?" one character, anything else itself,
// over the whole name.
bool GlobMatches(const char* p, const char* t) {
    if (*p == '\0') return *t == '\0';
    if (*p == '*') return GlobMatches(p + 1, t) || (*t != '\0' && GlobMatches(p, t + 1));
    if (*t == '\0') return false;
    return (*p == '?' || *p == *t) && GlobMatches(p + 1, t + 1);
}

// The matcher departs from a plain glob in exactly one way: when the walk
// reaches two or more final stars outside a star search (no star earlier in
// the final run of "*" and "?"), the name must still hold a character there,
// because only a lone "*" matches an exhausted name ("a**" fails on "a",
// passes on "ab"; "*?**" passes on "a").  The glob of the adjusted pattern,
// where those final stars become "?*", is what the matcher must agree with.
std::string WithFinalStarsRule(const std::string& pattern) {
    size_t stars = pattern.size();
    while (stars > 0 && pattern[stars - 1] == '*') --stars;
    if (pattern.size() - stars < 2) return pattern;
    size_t run = stars;
    while (run > 0 && pattern[run - 1] == '?') --run;
    if (run > 0 && pattern[run - 1] == '*') return pattern;
    return pattern.substr(0, stars) + "?*";
}

std::string RandomText(std::mt19937& random, const char* alphabet, int alphabetSize, int maxLength) {
    std::string text(std::uniform_int_distribution<int>(0, maxLength)(random), ' ');
    for (char& c : text) c = alphabet[std::uniform_int_distribution<int>(0, alphabetSize - 1)(random)];
    return text;
}

TEST(NameMatches, AgreesWithPlainGlob) {
    std::mt19937 random(20240503);
    int departures = 0;
    for (int i = 0; i < 50000; ++i) {
        std::string pattern = RandomText(random, "ab*?", 4, 9);
        std::string name = RandomText(random, "ab", 2, 8);
        std::string adjusted = WithFinalStarsRule(pattern);
        bool expected = GlobMatches(adjusted.c_str(), name.c_str());
        ASSERT_EQ(NameMatches(pattern.c_str(), name.c_str()), expected)
            << "pattern \"" << pattern << "\" name \"" << name << '"';
        if (expected != GlobMatches(pattern.c_str(), name.c_str())) ++departures;
    }
    EXPECT_GT(departures, 0);  // the final-stars rule was exercised, not just assumed
}

}  // namespace

// The name matcher and the pattern validator: one table each for the cases
// worth keeping, a randomised comparison of the star logic against a plain
// recursive glob, and one of whole patterns over UTF-8 names against a
// reference that works on characters.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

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
    // UTF-8: "?", "*", sets and ranges take one code point at a time.
    {"na?ve*", "na\u00efve caf\u00e9.txt", Matched},
    {"?", "\u00e9", Matched},
    {"?", "\u20ac", Matched},
    {"?", "\U0001F600", Matched},
    {"??", "\u00e9", TextShorter},
    {"?.txt", "\u76ee.txt", Matched},
    {"*.txt", "\u76ee\u5f55.txt", Matched},
    {"*\u00e9", "caf\u00e9", Matched},
    {"*[!\u00e9]", "\u00e9", TextShorter},  // no star position lies inside a character
    {"*\xA9", "\u00e9", TextShorter},        // nor for a stray continuation byte
    {"*\xA9", "x\xA9", Matched},
    {"?x", "\u00e9x", Matched},
    {"*??", "\u00e9", TextShorter},
    {"[\u00e9]", "\u00e9", Matched},
    {"[!\u00e9]", "\u00e9", ClassMismatch},
    {"[!\u00e9]", "e", Matched},
    {"[\u00e0-\u00ef]", "\u00e9", Matched},
    {"[\u00ef-\u00e0]", "\u00e9", Matched},  // either order
    {"[\u00e0-\u00e8]", "\u00e9", ClassMismatch},
    {"[a-z]", "\u00e9", ClassMismatch},  // U+00E9 lies above z
    {"[a-\u00e9]", "\u00e0", Matched},
    {"[\U0001F600-\U0001F602]", "\U0001F601", Matched},
    {"[\u4e00-\u9fff]*", "\u6f22\u5b57", Matched},
    {"\\\u00e9", "\u00e9", Matched},
    {"[\\\u00e9]x", "\u00e9x", Matched},
    {"[x\\\u00e9]x", "\u00e9x", Matched},
    {"\u00e9", "e", CharMismatch},
    {"\u00e9", "\u00c9", CharMismatch},  // no folding beyond A..Z, and none in the matcher
    // Bytes that begin no well-formed sequence are characters of one byte
    // with their signed value, as before.
    {"?", "\xC3", Matched},                  // truncated
    {"??", "\xC3(", Matched},                // truncated, then "("
    {"?", "\xC3\xA9\xA9", TextLonger},       // a stray continuation byte after U+00E9
    {"???", "\xED\xA0\x80", Matched},         // a surrogate's encoding: three bytes
    {"??", "\xC0\xAF", Matched},               // an overlong "/": two bytes
    {"????", "\xF4\x90\x80\x80", Matched},    // above U+10FFFF: four bytes
    {"?", "\xF0\x9F\x98", TextLonger},        // a truncated four-byte sequence
    {"[\x80-\xBF]", "\xA9", Matched},
    {"[\x80-\xBF]", "\u00e9", ClassMismatch},  // -128..-65 holds no code point
    {"\xE9", "\u00e9", CharMismatch},           // the byte 0xE9 is not U+00E9
    {"[\xC3]", "\u00e9", ClassMismatch},
    {"[\xE9-\u00e9]", "z", Matched},             // -23..233 holds ASCII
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
    {"caf\u00e9", false, true, PatternOk},
    {"na?ve*", true, true, PatternOk},
    {"[\u00e9-\u00ef]", true, true, PatternOk},
    {"[\u00e9-]", true, false, BadRange},
    {"[a-\u00e9", true, false, NoClosingBracket},
    {"[\U0001F600", true, false, NoClosingBracket},
    {"[\\\u00e9]", true, true, PatternOk},
    {"[\xC3-\xC3]", true, true, PatternOk},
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

// Names and patterns beyond ASCII against a reference that never decodes
// UTF-8: both are built from letters whose values are known, and the
// reference matches those values.  The letters hold one, two, three and
// four bytes, and two bytes that begin no sequence here (0xC3 is never
// followed by a continuation byte, 0xFF never begins one).
struct Letter {
    const char* bytes;
    int value;  // the code point, or the byte's signed value
};

const Letter kLetters[] = {{"a", 'a'}, {"b", 'b'}, {"\u00e9", 0xE9}, {"\u20ac", 0x20AC}, {"\U0001F600", 0x1F600},
                           {"\xC3", -61}, {"\xFF", -1}};

struct Element {
    enum Kind { Literal, One, Any, Set } kind;
    int value;                                 // Literal
    bool inverted;                             // Set
    std::vector<std::pair<int, int>> ranges;  // Set: each range's two ends, in the order written
};

const Letter& RandomLetter(std::mt19937& random) {
    return kLetters[std::uniform_int_distribution<std::size_t>(0, std::size(kLetters) - 1)(random)];
}

// A random well-formed pattern, as text and as elements.
std::string RandomPattern(std::mt19937& random, std::vector<Element>* elements) {
    std::string text;
    elements->clear();
    for (int n = std::uniform_int_distribution<int>(0, 7)(random); n > 0; --n) {
        Element e{};
        e.kind = static_cast<Element::Kind>(std::uniform_int_distribution<int>(0, 3)(random));
        if (e.kind == Element::Literal) {
            const Letter& letter = RandomLetter(random);
            e.value = letter.value;
            text += letter.bytes;
        } else if (e.kind == Element::One || e.kind == Element::Any) {
            text += e.kind == Element::One ? '?' : '*';
        } else {
            e.inverted = random() % 3 == 0;
            text += e.inverted ? "[!" : "[";
            for (int m = std::uniform_int_distribution<int>(1, 2)(random); m > 0; --m) {
                const Letter& low = RandomLetter(random);
                const Letter& high = random() % 2 == 0 ? low : RandomLetter(random);
                text += low.bytes;
                if (&high != &low) text += std::string("-") + high.bytes;
                e.ranges.push_back({low.value, high.value});
            }
            text += ']';
        }
        elements->push_back(e);
    }
    return text;
}

std::string RandomName(std::mt19937& random, std::vector<int>* values) {
    std::string text;
    values->clear();
    for (int n = std::uniform_int_distribution<int>(0, 6)(random); n > 0; --n) {
        const Letter& letter = RandomLetter(random);
        text += letter.bytes;
        values->push_back(letter.value);
    }
    return text;
}

bool ElementTakes(const Element& e, int c) {
    switch (e.kind) {
    case Element::Literal:
        return e.value == c;
    case Element::Set: {
        bool member = false;
        for (auto [a, b] : e.ranges) member = member || (std::min(a, b) <= c && c <= std::max(a, b));
        return member != e.inverted;
    }
    default:
        return true;
    }
}

bool ReferenceMatches(const std::vector<Element>& p, std::size_t i, const std::vector<int>& t, std::size_t j) {
    if (i == p.size()) return j == t.size();
    if (p[i].kind == Element::Any)
        return ReferenceMatches(p, i + 1, t, j) || (j < t.size() && ReferenceMatches(p, i, t, j + 1));
    return j < t.size() && ElementTakes(p[i], t[j]) && ReferenceMatches(p, i + 1, t, j + 1);
}

// The final-stars rule of WithFinalStarsRule, on elements.
std::vector<Element> WithFinalStarsRule(std::vector<Element> p) {
    std::size_t stars = p.size();
    while (stars > 0 && p[stars - 1].kind == Element::Any) --stars;
    if (p.size() - stars < 2) return p;
    std::size_t run = stars;
    while (run > 0 && p[run - 1].kind == Element::One) --run;
    if (run > 0 && p[run - 1].kind == Element::Any) return p;
    p.resize(stars);
    p.push_back({Element::One, 0, false, {}});
    p.push_back({Element::Any, 0, false, {}});
    return p;
}

TEST(NameMatches, AgreesWithAReferenceOverUtf8) {
    std::mt19937 random(20240611);
    int matched = 0, matchedByWideCharacters = 0;
    std::vector<Element> elements;
    std::vector<int> values;
    for (int i = 0; i < 100000; ++i) {
        const std::string pattern = RandomPattern(random, &elements);
        const std::string name = RandomName(random, &values);
        int code = 1;
        ASSERT_TRUE(ValidatePattern(pattern.c_str(), &code)) << pattern;
        const bool expected = ReferenceMatches(WithFinalStarsRule(elements), 0, values, 0);
        ASSERT_EQ(NameMatches(pattern.c_str(), name.c_str()), expected)
            << "pattern \"" << pattern << "\" name \"" << name << '"';
        if (!expected) continue;
        ++matched;
        // A match where "?" or a set took a character of several bytes.
        bool wide = false;
        for (std::size_t e = 0, c = 0; e < elements.size() && c < values.size(); ++e, ++c) {
            if (elements[e].kind == Element::Any) break;
            wide = wide || (elements[e].kind != Element::Literal && values[c] > 0x7F);
        }
        if (wide) ++matchedByWideCharacters;
    }
    // Both answers, and matches that counted a multi-byte character as one,
    // came up often: the comparison was not one-sided.
    EXPECT_GT(matched, 5000);
    EXPECT_LT(matched, 95000);
    EXPECT_GT(matchedByWideCharacters, 500);
}

}  // namespace

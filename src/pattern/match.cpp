// The wildcard matcher.  It walks the pattern and the name side by side and
// hands each "*" to a star search that tries the remaining name positions
// from left to right.  A star search that runs out of name answers
// TextShorter, and every enclosing star search passes that answer straight
// up: the inner star has already tried every later position, so trying them
// again from an outer star could only repeat its failures.  Each star thus
// visits each name position at most once, which keeps patterns such as
// "*a*a*a*b" linear in the name length.  Nothing is allocated; both texts
// are read in place and never past their terminators.
#include "pattern/pattern.h"

// Bytes 0x80..0xFF must sort below ASCII in ranges, whatever the sign of
// plain char on the target.
static bool InRange(char c, char low, char high) {
    signed char value = static_cast<signed char>(c);
    signed char a = static_cast<signed char>(low);
    signed char b = static_cast<signed char>(high);
    return (a <= value && value <= b) || (b <= value && value <= a);
}

// Reads one set element at *p (a character or a range, either end possibly
// escaped) and tells whether c lies in it.  *p is left after the element.
static MatchResult ReadElement(const char** p, char c, bool* member) {
    const char* q = *p;
    char low = *q;
    if (low == '\\') low = *++q;
    if (low == '\0') return BadPattern;
    ++q;
    char high = low;
    if (*q == '-') {
        high = *++q;
        if (high == '\0' || high == ']') return BadPattern;
        if (high == '\\') {
            high = *++q;
            if (high == '\0') return BadPattern;
        }
        ++q;
    }
    *p = q;
    *member = InRange(c, low, high);
    return Matched;
}

// Matches c against the set that opens at *p ("[").  On success *p rests on
// the closing "]".
static MatchResult MatchSet(const char** p, char c) {
    const char* q = *p + 1;
    bool inverted = *q == '!' || *q == '^';
    if (inverted) ++q;
    if (*q == ']') return BadPattern;
    bool member = false;
    do {
        MatchResult result = ReadElement(&q, c, &member);
        if (result != Matched) return result;
    } while (!member && *q != ']');
    if (inverted == member) return ClassMismatch;
    // The rest of the set cannot change the answer; only its end matters.
    while (*q != ']') {
        if (*q == '\\') ++q;
        if (*q == '\0') return BadPattern;
        ++q;
    }
    *p = q;
    return Matched;
}

MatchResult MatchName(const char* pattern, const char* name) {
    const char* p = pattern;
    const char* t = name;
    while (*p != '\0') {
        if (*t == '\0') return p[0] == '*' && p[1] == '\0' ? Matched : TextShorter;
        switch (*p) {
        case '?':
            break;
        case '*':
            return MatchStarTail(p, t);
        case '[': {
            MatchResult result = MatchSet(&p, *t);
            if (result != Matched) return result;
            break;
        }
        case '\\':
            ++p;
            if (*p == '\0') return BadPattern;
            [[fallthrough]];
        default:
            if (*p != *t) return CharMismatch;
            break;
        }
        ++p;
        ++t;
    }
    return *t == '\0' ? Matched : TextLonger;
}

MatchResult MatchStarTail(const char* pattern, const char* name) {
    const char* p = pattern;
    const char* t = name;
    for (; *p == '*' || *p == '?'; ++p) {
        if (*p == '?') {
            if (*t == '\0') return TextShorter;
            ++t;
        }
    }
    if (*p == '\0') return Matched;
    char next = *p;
    if (next == '\\') {
        next = p[1];
        if (next == '\0') return BadPattern;
    }
    for (;; ++t) {
        MatchResult result = CharMismatch;
        if (*t == next || next == '[') result = MatchName(p, t);
        if (*t == '\0') result = TextShorter;
        if (result == Matched || result == TextShorter || result == BadPattern) return result;
    }
}

bool NameMatches(const char* pattern, const char* name) {
    return MatchName(pattern, name) == Matched;
}

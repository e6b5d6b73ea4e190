// The wildcard matcher.  It walks the pattern and the name side by side and
// hands each "*" to a star search that tries the remaining name positions
// from left to right.  A star search that runs out of name answers
// TextShorter, and every enclosing star search passes that answer straight
// up: the inner star has already tried every later position, so trying them
// again from an outer star could only repeat its failures.  Each star thus
// visits each name position at most once, which keeps patterns such as
// "*a*a*a*b" linear in the name length.  Both texts are read character by
// character (characters.h), so "?", a set and each position a star tries
// are one code point, never a part of one.  Nothing is allocated; both
// texts are read in place and never past their terminators.
#include "pattern/characters.h"
#include "pattern/pattern.h"

static bool InRange(int c, int low, int high) { return (low <= c && c <= high) || (high <= c && c <= low); }

// Reads one set element at *p (a character or a range, either end possibly
// escaped) and tells whether c lies in it.  *p is left after the element.
static MatchResult ReadElement(const char** p, int c, bool* member) {
    const char* q = *p;
    if (*q == '\\') ++q;
    if (*q == '\0') return BadPattern;
    const Character low = ReadCharacter(q);
    q += low.length;
    int high = low.value;
    if (*q == '-') {
        ++q;
        if (*q == '\0' || *q == ']') return BadPattern;
        if (*q == '\\') {
            ++q;
            if (*q == '\0') return BadPattern;
        }
        const Character end = ReadCharacter(q);
        q += end.length;
        high = end.value;
    }
    *p = q;
    *member = InRange(c, low.value, high);
    return Matched;
}

// Matches c against the set that opens at *p ("[").  On success *p rests on
// the closing "]".
static MatchResult MatchSet(const char** p, int c) {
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
    // Stepping byte by byte is safe here: no byte of a multi-byte
    // character is a "\\", a "]" or a terminator.
    while (*q != ']') {
        if (*q == '\\') ++q;
        if (*q == '\0') return BadPattern;
        ++q;
    }
    *p = q;
    return Matched;
}

// The star search: MatchName at each position of t, from left to right,
// whose first byte is next (every position for a set), until one matches
// or the name runs out.  A byte that is no continuation byte never lies
// inside a character, so where next is one of those the name is stepped
// byte by byte; else a character at a time.
template <bool byCharacter>
static MatchResult SearchFrom(const char* p, const char* t, char next) {
    for (;; t += byCharacter ? CharacterLength(t) : 1) {
        MatchResult result = CharMismatch;
        if (*t == next || next == '[') result = MatchName(p, t);
        if (*t == '\0') result = TextShorter;
        if (result == Matched || result == TextShorter || result == BadPattern) return result;
    }
}

// The rarer search, kept out of line so that the byte by byte one needs
// few registers.
[[gnu::noinline]] static MatchResult SearchByCharacter(const char* p, const char* t, char next) {
    return SearchFrom<true>(p, t, next);
}

MatchResult MatchName(const char* pattern, const char* name) {
    const char* p = pattern;
    const char* t = name;
    while (*p != '\0') {
        if (*t == '\0') return p[0] == '*' && p[1] == '\0' ? Matched : TextShorter;
        switch (*p) {
        case '?':
            t += CharacterLength(t) - 1;
            break;
        case '*':
            return MatchStarTail(p, t);
        case '[': {
            const Character c = ReadCharacter(t);
            t += c.length - 1;
            MatchResult result = MatchSet(&p, c.value);
            if (result != Matched) return result;
            break;
        }
        case '\\':
            ++p;
            if (*p == '\0') return BadPattern;
            [[fallthrough]];
        default:
            // Equal characters are equal bytes, so the first byte decides
            // unless it begins more than ASCII.
            if (*p != *t) return CharMismatch;
            if (!IsAscii(*p)) {
                const int length = CharacterLength(p);
                if (length != CharacterLength(t)) return CharMismatch;
                for (int i = 1; i < length; ++i)
                    if (p[i] != t[i]) return CharMismatch;
                p += length - 1;
                t += length - 1;
            }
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
            t += CharacterLength(t);
        }
    }
    if (*p == '\0') return Matched;
    char next = *p;
    if (next == '\\') {
        next = p[1];
        if (next == '\0') return BadPattern;
    }
    if (next == '[' || IsContinuationByte(next)) return SearchByCharacter(p, t, next);
    return SearchFrom<false>(p, t, next);
}

bool NameMatches(const char* pattern, const char* name) {
    return MatchName(pattern, name) == Matched;
}

// The pattern validator.  It runs once per run, before the walk, so that a
// malformed pattern is refused with its reason instead of silently matching
// nothing.  It reads sets the way the matcher does but does not interpret
// "!" or "^": the matcher refuses "[!]" on its own.  A set's elements are
// characters, as the matcher reads them (characters.h).
#include "pattern/characters.h"
#include "pattern/pattern.h"

bool HasWildcards(const char* pattern) {
    for (const char* p = pattern; *p != '\0'; ++p) {
        if (*p == '*' || *p == '?' || *p == '[' || *p == '\\') return true;
    }
    return false;
}

// Steps over the set that opens at *p ("[") up to its closing "]", which is
// left at *p.
static PatternError SkipSet(const char** p) {
    const char* q = *p + 1;
    if (*q == ']') return EmptyClass;
    if (*q == '\0') return NoClosingBracket;
    while (*q != ']') {
        if (*q == '\\') {
            if (q[1] == '\0') return EscapeAtEnd;
            ++q;
        }
        q += ReadCharacter(q).length;
        if (*q == '\0') return NoClosingBracket;
        if (*q == '-') {
            ++q;
            if (*q == '\0' || *q == ']') return BadRange;
            if (*q == '\\') {
                ++q;
                if (*q == '\0') return EscapeAtEnd;
            }
            q += ReadCharacter(q).length;
            if (*q == '\0') return NoClosingBracket;
        }
    }
    *p = q;
    return PatternOk;
}

bool ValidatePattern(const char* pattern, int* code) {
    *code = PatternOk;
    for (const char* p = pattern; *p != '\0'; ++p) {
        PatternError error = PatternOk;
        if (*p == '\\') {
            if (p[1] == '\0') error = EscapeAtEnd;
            ++p;
        } else if (*p == '[') {
            error = SkipSet(&p);
        }
        if (error != PatternOk) {
            *code = error;
            return false;
        }
    }
    return true;
}

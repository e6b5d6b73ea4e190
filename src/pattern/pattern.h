// Name patterns: the wildcard matcher and the pattern validator.  Both work
// on two texts in place and never touch the file system.
#pragma once

enum MatchResult {
    Matched = 1,        // the whole name matched the whole pattern
    TextLonger = 2,     // the pattern ran out while name characters remained
    TextShorter = 3,    // the name ran out while pattern elements remained
    ClassMismatch = 4,  // a character failed a [..] set
    CharMismatch = 5,   // a character differed from a literal pattern character
    BadPattern = 6,     // the pattern is malformed at the point reached
};

enum PatternError {
    PatternOk = 0,
    EscapeAtEnd = -1,
    BadRange = -2,
    NoClosingBracket = -3,
    EmptyClass = -4,
};

MatchResult MatchName(const char* pattern, const char* name);
MatchResult MatchStarTail(const char* pattern, const char* name);
bool NameMatches(const char* pattern, const char* name);

bool HasWildcards(const char* pattern);
bool ValidatePattern(const char* pattern, int* code);

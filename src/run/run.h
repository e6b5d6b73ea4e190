// Run control: the process-wide run record, the main routine, the switch
// parser and the date bounds.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

// Switch letters A..Z are bits 0..25, digits 0..5 bits 26..31.
using ModifierSet = std::uint32_t;

constexpr ModifierSet ModifierBit(char c) {
    return c >= '0' && c <= '5' ? ModifierSet{1} << (26 + (c - '0')) : ModifierSet{1} << (c - 'A');
}

constexpr ModifierSet AddNewOnly = ModifierBit('A');       // copy fails on an existing destination
constexpr ModifierSet WrittenBefore = ModifierBit('B');    // last write before notOnOrAfter
constexpr ModifierSet CopyOnly = ModifierBit('C');         // never delete a source
constexpr ModifierSet WrittenFrom = ModifierBit('D');      // last write on or after notBefore
constexpr ModifierSet SkipEqual = ModifierBit('E');        // leave equal time and size alone
constexpr ModifierSet ListOnly = ModifierBit('L');         // with a destination: list the run, change nothing
constexpr ModifierSet DryRun = ModifierBit('N');           // the same as L
constexpr ModifierSet ResetReadOnly = ModifierBit('R');    // make read-only sources normal, delete them
constexpr ModifierSet EndAtOnce = ModifierBit('T');        // lone switch: end with status 0
constexpr ModifierSet UpdateOnly = ModifierBit('U');       // only files that exist at the destination
constexpr ModifierSet SingleDirectory = ModifierBit('1');  // do not descend
constexpr ModifierSet MatchAll = ModifierBit('3');         // select every name

// The one record of a run.  Its settings are written by the run's checks
// (run_main.cpp, with the switches of modifiers.cpp) before the walk, and
// only read from then on.  Its counters are the transfer's: the visitor and
// the copy add to them during the walk, and the summary reads them after it.
struct RunState {
    // Settings.
    std::string sourceRoot;          // absolute source directory, as a drive path
    std::string pattern;             // file pattern, folded to lower case
    std::string destRoot;            // destination directory; empty for a test run
    std::uint32_t destLength;        // characters of destRoot; 0 for a test run
    ModifierSet modifiers;           // switch bits
    platform::FILETIME notOnOrAfter; // switch B bound
    platform::FILETIME notBefore;    // switch D bound
    std::string startDirectory;      // where the program was started
    // Counters.
    std::uint32_t visitedCount;      // entries handed to the visitor
    std::int64_t visitedBytes;       // low 32 bits of every visited size
    std::uint32_t doneCount;         // files moved, copied or found
    std::int64_t doneBytes;          // low 32 bits of every done size
    std::uint32_t leftCount;         // selected files left where they were, each named in a line
};

extern RunState runState;

// Whether the run's switches leave the bit set.
inline bool HasModifier(ModifierSet bit) { return (runState.modifiers & bit) != 0; }

int RunMain(int argc, char** argv);

void GroupThousands(std::string& text);

// Switches and dates.
ModifierSet ParseModifiers(ModifierSet set, int first, int argc, char** argv);
const char* FindModifierValue(char letter, int first, int argc, char** argv);
// YEAR-MONTH-DAY as midnight UTC at the start of that day.  0 when read;
// else the code of what is wrong: 1 the year, 2 no "-" after it, 3 the
// month, 4 no "-" after it, 5 the day, 6 more text after the day, 7 a day
// the month does not have, or a failed conversion (last error set).
int ParseDateBound(const char* text, platform::FILETIME* out);

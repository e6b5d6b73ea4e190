// Pieces of the run sequence that the tests reach directly.
#pragma once

#include <string>

// The source directory as an absolute drive path: an absolute path as
// typed; a relative one against the start directory, with its "." and ".."
// components resolved; a rooted one ("\work") on the start directory's drive.
std::string AbsoluteSourcePath(const char* typed, const std::string& start);

// The run's roots keep their drive letter in lower case, so that every path
// the run prints spells a drive one way, whichever spelling the root came
// in: typed in either case, or the system's own name of the start
// directory, which Wine and, as a rule, Windows spell in upper case.
void LowerDriveLetter(std::string& path);

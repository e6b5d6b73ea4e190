// Pieces of the run sequence that the tests reach directly.
#pragma once

#include <string>

// The source directory as an absolute drive path: an absolute path as
// typed; a relative one against the start directory, with its "." and ".."
// components resolved; a rooted one ("\work") on the start directory's drive.
std::string AbsoluteSourcePath(const char* typed, const std::string& start);

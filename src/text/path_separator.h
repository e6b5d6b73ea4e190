// The separators between the names of a path, as both builds read a path
// the user types or the program forms: "\" and "/".
#pragma once

inline bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

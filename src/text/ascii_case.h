// Letter case as the program folds it: the ASCII letters A..Z and a..z
// only, whatever the locale, so that a name folds the same on every
// platform and in every part of the program.  The logic and the platform
// back-ends both use it; it needs nothing of either.
#pragma once

#include <string>

constexpr char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

constexpr char ToUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

constexpr char OtherAsciiCase(char c) { return c >= 'a' && c <= 'z' ? ToUpperAscii(c) : ToLowerAscii(c); }

inline void LowerAscii(std::string& text) {
    for (char& c : text) c = ToLowerAscii(c);
}

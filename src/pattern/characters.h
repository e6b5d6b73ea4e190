// The characters of names and patterns.  Names are UTF-8 on both builds, so
// a character is one code point: one to four bytes of a well-formed UTF-8
// sequence.  A byte that does not begin one (a stray continuation byte, a
// truncated or overlong sequence, a surrogate, anything above U+10FFFF) is
// a character of its own, valued as a signed 8-bit number as the program
// always valued bytes: -128..-1 for 0x80..0xFF.  Invalid bytes therefore
// sort below ASCII in ranges and code points above it, and no two
// different byte sequences read as the same value.  Nothing is read past a
// terminator: a sequence stops at the first byte that does not continue it.
#pragma once

constexpr bool IsAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// 0x80..0xBF, which continue a sequence and never begin one.
constexpr bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The bytes of the character at text, 1..4.
inline int CharacterLength(const char* text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0xC2 || lead > 0xF4) return 1;  // ASCII, or no lead byte
    const int length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The first continuation byte's range excludes overlong forms,
    // surrogates and anything above U+10FFFF (Unicode's table of
    // well-formed sequences).
    unsigned char low = 0x80, high = 0xBF;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    for (int i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if (next < low || next > high) return 1;
        low = 0x80;
        high = 0xBF;
    }
    return length;
}

struct Character {
    int value;   // the code point, or an invalid byte's signed value
    int length;  // its bytes in the text, 1..4
};

inline Character ReadCharacter(const char* text) {
    const int length = CharacterLength(text);
    if (length == 1) return {static_cast<signed char>(text[0]), 1};
    int value = static_cast<unsigned char>(text[0]) & (0x7F >> length);
    for (int i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    return {value, length};
}

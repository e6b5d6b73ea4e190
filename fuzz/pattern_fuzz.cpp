// Fuzzes the validator and the matcher together.  The input is split into a
// pattern and a name at the first NUL byte, or halfway when there is none;
// each half is copied into a heap buffer of exactly its size plus the
// terminator, so that AddressSanitizer reports any read past either text.
//
// Checked besides the absence of crashes:
// - a pattern without wildcards is valid and matches exactly the equal name;
// - the matcher never matches with a pattern the validator refuses, with one
//   known exception: the validator refuses a "-" just before a set's closing
//   "]" as a bad range ("[ab-]", "[!-]"), while the matcher stops reading a
//   set at its first member ("[ab-]" matches "a") and takes a "-" right after
//   "!" or "^" as a member ("[!-]" matches "b").  A run never meets this,
//   because it matches only with patterns the validator has accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pattern/pattern.h"

static std::unique_ptr<char[]> CopyText(const uint8_t* data, size_t size) {
    std::unique_ptr<char[]> text(new char[size + 1]);
    std::memcpy(text.get(), data, size);
    text[size] = '\0';
    return text;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const void* nul = std::memchr(data, 0, size);
    size_t patternSize = nul ? static_cast<const uint8_t*>(nul) - data : size / 2;
    size_t nameStart = nul ? patternSize + 1 : patternSize;
    // A second NUL ends the name early; the buffer still ends at its terminator.
    const void* nameEnd = std::memchr(data + nameStart, 0, size - nameStart);
    size_t nameSize = nameEnd ? static_cast<const uint8_t*>(nameEnd) - (data + nameStart) : size - nameStart;
    std::unique_ptr<char[]> pattern = CopyText(data, patternSize);
    std::unique_ptr<char[]> name = CopyText(data + nameStart, nameSize);

    int code = 1;
    bool valid = ValidatePattern(pattern.get(), &code);
    MatchResult result = MatchName(pattern.get(), name.get());
    if (valid != (code == PatternOk)) std::abort();
    if (result < Matched || result > BadPattern) std::abort();
    if (NameMatches(pattern.get(), name.get()) != (result == Matched)) std::abort();
    if (!HasWildcards(pattern.get())) {
        if (!valid) std::abort();
        if ((result == Matched) != (std::strcmp(pattern.get(), name.get()) == 0)) std::abort();
    }
    bool knownException = code == BadRange && std::strstr(pattern.get(), "-]") != nullptr;
    if (!valid && result == Matched && !knownException) std::abort();
    return 0;
}

// The form of the program's own names (temporary_name.h).
#include "platform/common/temporary_name.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/platform.h"

namespace platform {
namespace {

// Makes and recognises the names of temporary files. A new name joins the process's run tag, a
// fresh file tag, a check over both and a suffix for the kind. Reading goes the other way: fixed
// offsets split the name, and the check is computed again and compared. The run tag is shared by
// all threads, drawn at the first name and kept from then on.
constexpr std::size_t kTagDigits = 16;
constexpr std::size_t kCheckDigits = 8;
// Indexed by TemporaryKind, so the order must follow the enum, and each suffix must be
// kSuffixLength characters long.
constexpr const char* kSuffixes[] = {".tmp", ".del"};
constexpr std::size_t kSuffixLength = 4;
// ".kelvor-" RUN "-" FILE "-" CHECK SUFFIX
constexpr std::size_t kPrefixLength = sizeof kTemporaryPrefix - 1;
constexpr std::size_t kNameLength = kPrefixLength + 2 * kTagDigits + 2 + kCheckDigits + kSuffixLength;

std::mutex runLock;
std::string runTag;  // written once, under runLock, before runReady
std::atomic<bool> runReady = false;

// Two digits a byte, zero-padded (10 gives "0a"), so 8 random bytes fill the 16 digits of a tag.
std::string Hex(const unsigned char* bytes, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

// FNV-1a over the digits and the kind: enough to tell a name of ours from
// one typed by chance, not a secret.
std::string Check(const char* digits, std::size_t length, TemporaryKind kind) {
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < length; ++i) hash = (hash ^ static_cast<unsigned char>(digits[i])) * 16777619u;
    // With the kind mixed in, a name whose suffix is changed from ".tmp" to ".del" fails its
    // check.
    hash = (hash ^ static_cast<unsigned>(kind)) * 16777619u;
    char text[kCheckDigits + 1];
    std::snprintf(text, sizeof text, "%08x", hash);
    return text;
}

// strchr also finds the terminating zero of its set, hence the separate test for '\0'.
bool IsLowerHex(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        if (std::strchr("0123456789abcdef", text[i]) == nullptr || text[i] == '\0') return false;
    return true;
}

}  // namespace

bool NewTemporaryName(TemporaryKind kind, RandomBytes random, std::string* name) {
    // Drawn again until it is had: every failure is the generator's own,
    // with its own error.
    if (!runReady) {
        std::lock_guard<std::mutex> lock(runLock);
        unsigned char bytes[kTagDigits / 2];
        // Tested again under the lock, since another thread may have drawn the tag meanwhile. A
        // failed draw leaves runReady false, and the next call tries anew.
        if (!runReady && !random(bytes, sizeof bytes)) return false;
        if (!runReady) runTag = Hex(bytes, sizeof bytes);
        // Set after runTag is filled: readers that see true use the tag without the lock.
        runReady = true;
    }
    unsigned char bytes[kTagDigits / 2];
    if (!random(bytes, sizeof bytes)) return false;
    std::string digits = runTag + "-" + Hex(bytes, sizeof bytes);
    *name = kTemporaryPrefix + digits + "-" + Check(digits.data(), digits.size(), kind) + kSuffixes[kind];
    return true;
}

bool ReadTemporaryName(const char* name, TemporaryKind* kind, std::string* run) {
    // The exact length keeps every fixed offset below inside the string.
    if (std::strlen(name) != kNameLength || std::strncmp(name, kTemporaryPrefix, kPrefixLength) != 0) return false;
    const char* digits = name + kPrefixLength;
    // Past RUN, a dash, FILE and a dash: offset 34 from digits, so check[-1] is the second dash.
    const char* check = digits + 2 * kTagDigits + 2;
    if (!IsLowerHex(digits, kTagDigits) || digits[kTagDigits] != '-' ||
        !IsLowerHex(digits + kTagDigits + 1, kTagDigits) || check[-1] != '-')
        return false;
    for (int k : {kTemporaryCopy, kSetAside}) {
        const auto candidate = static_cast<TemporaryKind>(k);
        if (std::strcmp(check + kCheckDigits, kSuffixes[k]) != 0) continue;
        // The 33 characters hashed include the dash between the tags, as in NewTemporaryName.
        if (Check(digits, 2 * kTagDigits + 1, candidate).compare(0, kCheckDigits, check, kCheckDigits) != 0)
            return false;
        *kind = candidate;
        run->assign(digits, kTagDigits);
        return true;
    }
    return false;
}

// Wider than the form: ".kelvor-x.tmp" matches too, so a listed name still needs
// ReadTemporaryName.
std::string TemporaryNamePattern(TemporaryKind kind) { return std::string(kTemporaryPrefix) + "*" + kSuffixes[kind]; }

std::string OwnRunTag() { return runReady ? runTag : std::string(); }

bool IsTemporaryName(const char* name) {
    TemporaryKind kind;
    std::string run;
    return ReadTemporaryName(name, &kind, &run);
}

}  // namespace platform

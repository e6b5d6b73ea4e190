// Modifier switches and date bounds.
//
// A switch is "/" or "-", one letter or digit, and an optional "-" that
// clears its bit instead of setting it; anything after that is ignored by
// the parser, which is how a date rides on /b:YEAR-MONTH-DAY.  The switch
// character is upper-cased in the argument itself, so that the date lookup
// after the parse sees the same letter.  A date becomes midnight UTC at the
// start of its day, the same clock as the listing's last-write times.
// A day the month does not have is refused here, before the platform's
// conversion, because not every platform refuses it (Wine takes 29 February
// in any year).
#include <cstdint>

#include "errors/errors.h"
#include "platform/platform.h"
#include "run/run.h"
#include "text/ascii_case.h"

namespace {

constexpr int kLocationNotSwitch = 100;
constexpr int kLocationBadSwitch = 101;
constexpr std::uint32_t kLargestYear = 5000;
constexpr std::uint32_t kLargestMonth = 12;
constexpr std::uint32_t kLargestDay = 31;

// The switch character, upper-cased in place; "?" asks for help.
char TakeSwitchCharacter(char* argument) {
    char c = ToUpperAscii(argument[1]);
    if (c == '?') c = 'H';
    argument[1] = c;
    return c;
}

// A letter or a digit 0..5 has a bit; any other character is a bad switch.
ModifierSet SwitchBit(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '5')) return ModifierBit(c);
    FailWithCode(kLocationBadSwitch, platform::ERROR_INVALID_PARAMETER);
}

bool IsWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One number of a date, read as an unsigned 32-bit value: white space, a
// sign ("-" negates modulo 2^32), digits; too large a value reads as the
// largest.  Without digits it reads as 0, which every check refuses.
std::uint32_t ReadNumber(const char** text) {
    const char* p = *text;
    while (IsWhiteSpace(*p)) ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    std::uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        if (value <= UINT32_MAX) value = value * 10 + static_cast<unsigned>(*p - '0');
    *text = p;
    if (value > UINT32_MAX) return UINT32_MAX;
    std::uint32_t number = static_cast<std::uint32_t>(value);
    return negative ? 0u - number : number;
}

}  // namespace

ModifierSet ParseModifiers(ModifierSet set, int first, int argc, char** argv) {
    for (int i = first; i < argc; ++i) {
        char* argument = argv[i];
        // Only a switch may stand here.
        if (argument[0] != '/' && argument[0] != '-')
            FailWithCode(kLocationNotSwitch, platform::ERROR_BAD_ARGUMENTS);
        ModifierSet bit = SwitchBit(TakeSwitchCharacter(argument));
        // A later argument overrides an earlier one for the same bit.
        if (argument[2] == '-')
            set &= ~bit;
        else
            set |= bit;
    }
    return set;
}

const char* FindModifierValue(char letter, int first, int argc, char** argv) {
    for (int i = first; i < argc; ++i) {
        char* argument = argv[i];
        if (argument[0] == '\0') continue;  // no second character to look at
        argument[1] = ToUpperAscii(argument[1]);
        if (argument[1] != letter) continue;
        // Only the first argument with the letter counts, value or not.
        if (argument[2] == ':' && argument[3] != '\0') return argument + 3;
        return nullptr;
    }
    return nullptr;
}

int ParseDateBound(const char* text, platform::FILETIME* out) {
    std::uint32_t year = ReadNumber(&text);
    if (year == 0 || year > kLargestYear) return 1;
    if (*text++ != '-') return 2;
    std::uint32_t month = ReadNumber(&text);
    if (month == 0 || month > kLargestMonth) return 3;
    if (*text++ != '-') return 4;
    std::uint32_t day = ReadNumber(&text);
    if (day == 0 || day > kLargestDay) return 5;
    if (*text != '\0') return 6;
    // The conversion itself refuses such a day on Windows.
    if (day > platform::DaysInMonth(year, month)) {
        platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
        return 7;
    }
    platform::SYSTEMTIME time{};
    time.wYear = static_cast<platform::WORD>(year);
    time.wMonth = static_cast<platform::WORD>(month);
    time.wDay = static_cast<platform::WORD>(day);
    if (!platform::SystemTimeToFileTime(&time, out)) return 7;
    return 0;
}

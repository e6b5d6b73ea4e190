// The program's own names beside a user's files, and how far a file's
// times can be trusted: both decide what a run may touch.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/common/clock_grain.h"
#include "platform/common/temporary_name.h"
#include "platform/platform.h"

namespace {

// A predictable byte source for NewTemporaryName. The counter is static, so each call goes on
// where the last one stopped, across tests in the same process too, and it wraps from 255 to 0.
bool Counting(void* buffer, std::size_t size) {
    static unsigned char next = 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = next++;
    return true;
}

TEST(OwnNames, ANameMadeIsReadBackWithItsKindAndRun) {
    for (platform::TemporaryKind kind : {platform::kTemporaryCopy, platform::kSetAside}) {
        std::string name;
        ASSERT_TRUE(platform::NewTemporaryName(kind, Counting, &name));
        platform::TemporaryKind read;
        std::string run;
        // An assertion that ends the test, because read has no initial value and may be compared
        // only after a successful read.
        ASSERT_TRUE(platform::ReadTemporaryName(name.c_str(), &read, &run)) << name;
        EXPECT_EQ(read, kind);
        EXPECT_EQ(run, platform::OwnRunTag());
        EXPECT_TRUE(platform::IsTemporaryName(name.c_str()));
    }
}

TEST(OwnNames, NamesAPersonMayTypeAreNoneOfOurs) {
    std::string made;
    ASSERT_TRUE(platform::NewTemporaryName(platform::kTemporaryCopy, Counting, &made));
    // Each copy is damaged in one place only, so every part of the name is shown to count on its
    // own.
    std::string digitChanged = made, checkChanged = made, kindChanged = made;
    digitChanged[std::strlen(platform::kTemporaryPrefix)] ^= 1;  // '0' <-> '1'
    // The fifth character from the end stands just before the four-character ending. Choosing
    // between two letters guarantees a change: 'a' becomes 'b', anything else becomes 'a'.
    checkChanged[made.size() - 5] = checkChanged[made.size() - 5] == 'a' ? 'b' : 'a';
    kindChanged.replace(made.size() - 4, 4, ".del");
    for (const std::string& name :
         {std::string(".kelvor-0123456789abcdef.tmp"), std::string(".kelvor-.tmp"), std::string("kelvor.tmp"),
          digitChanged, checkChanged, kindChanged, made.substr(0, made.size() - 1)})
        EXPECT_FALSE(platform::IsTemporaryName(name.c_str())) << name;
}

// FILETIME units: 100 ns.
platform::FILETIME At(std::uint64_t seconds, std::uint64_t fraction = 0) {
    // The fraction is in units of 100 ns, not in milliseconds: At(100, 400001) is 40 ms after
    // At(100, 1).
    std::uint64_t units = seconds * 10000000 + fraction;
    // The first cast keeps the low 32 bits. At(1000) is 10000000000 units, split into low
    // 1410065408 and high 2.
    return {static_cast<platform::DWORD>(units), static_cast<platform::DWORD>(units >> 32)};
}

TEST(ClockGrain, RecentWritesAreNotToBeTrustedToTheirClocksGrain) {
    struct Row {
        const char* name;
        platform::FILETIME written, changed, now;
        bool within;
    };
    // A time on a whole second is doubted for longer than one with a fraction: the limit lies
    // above 2.9 s and at most at 3 s for the first, between 40 and 60 ms for the second. A recent
    // change is enough even when the write is old, and a time later than now counts as recent.
    const Row rows[] = {
        {"whole seconds, written 2.9 s before", At(100), At(100), At(102, 9000000), true},
        {"whole seconds, written 3 s before", At(100), At(100), At(103), false},
        {"a fraction, written 40 ms before", At(100, 1), At(100, 1), At(100, 400001), true},
        {"a fraction, written 60 ms before", At(100, 1), At(100, 1), At(100, 600001), false},
        {"an old write, changed just now", At(10), At(100, 5), At(100, 10), true},
        {"written after now: a clock ahead", At(200), At(200), At(100), true},
        {"long ago", At(10), At(10), At(1000), false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(platform::WithinClockGrain(row.written, row.changed, row.now), row.within) << row.name;
}

}  // namespace

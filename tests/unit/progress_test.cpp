// The progress line of a long copy, as a terminal of a given width shows it.
#include <gtest/gtest.h>

#include "platform/common/output.h"

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

struct Row {
    const char* name;
    std::uint64_t size, done;
    long long elapsed;  // milliseconds
    unsigned columns;
    const char* line;
};

const Row kRows[] = {
    {"video archive.mkv", 2048 * kMiB, 860 * kMiB, 2087, 100,
     "  41%  video archive.mkv  860 MiB of 2.0 GiB  412 MiB/s  0:03 left"},
    // Nothing copied yet: no rate to tell the time left by.
    {"a.txt", 1000, 0, 1500, 100, "   0%  a.txt  0 B of 1000 B  0 B/s"},
    {"notes.txt", 3 * 1024 + 512, 3 * 1024, 1000, 80, "  85%  notes.txt  3.0 KiB of 3.5 KiB  3.0 KiB/s  0:01 left"},
    // Hours, and a copy that is done.
    {"disk.img", 4000 * kMiB, 1 * kMiB, 1000, 80, "   0%  disk.img  1.0 MiB of 3.9 GiB  1.0 MiB/s  1:06:39 left"},
    {"disk.img", 4000 * kMiB, 4000 * kMiB, 10000, 80, " 100%  disk.img  3.9 GiB of 3.9 GiB  400 MiB/s  0:00 left"},
    // A name too long for the width keeps its tail; on a terminal too
    // narrow for any of it, the figures alone.
    {"a rather long name of a file.txt", 1000, 0, 1000, 50, "   0%  ...ame of a file.txt  0 B of 1000 B  0 B/s"},
    {"a.txt", 1000, 0, 1000, 20, "   0%  0 B of 1000 B  0 B/s"},
    // Characters, not bytes, fill the width.
    {"\xc3\xa9t\xc3\xa9 \xc3\xa0 la plage.jpg", 1000, 0, 1000, 47,
     "   0%  ...\xc3\xa0 la plage.jpg  0 B of 1000 B  0 B/s"},
};

TEST(ProgressLine, ShowsNameSizesRateAndTimeLeftWithinTheWidth) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.line);
        std::string line = platform::FormatProgressLine(row.name, row.size, row.done, row.elapsed, row.columns);
        EXPECT_EQ(line, row.line);
    }
}

}  // namespace

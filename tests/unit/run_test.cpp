// The summary's digit grouping and the making of an absolute source path.
#include <gtest/gtest.h>

#include "run/run.h"
#include "run/run_steps.h"

namespace {

// Commas are counted from the end of the leading digits, not of the text, so a suffix such as K or
// " bytes" stays as it is. The seven digits of 1234567K split as 1, 234 and 567, while three
// digits or fewer get no comma.
TEST(GroupThousands, PlacesACommaBeforeEachGroupOfThreeDigitsFromTheEnd) {
    struct Row {
        const char* in;
        const char* out;
    };
    const Row rows[] = {
        {"123456K", "123,456K"},   {"6999 bytes", "6,999 bytes"}, {"123K", "123K"},
        {"1000K", "1,000K"},       {"1234567K", "1,234,567K"},   {"0K", "0K"},
        {"7000 bytes", "7,000 bytes"}, {"999", "999"},           {"1234", "1,234"},
        {"123456", "123,456"},
    };
    for (const Row& row : rows) {
        std::string text = row.in;
        GroupThousands(text);
        EXPECT_EQ(text, row.out) << row.in;
    }
}

// The limit includes 64: a text of 65 digits comes back unchanged, one of 64 is still grouped. For
// the latter only the presence of a comma is checked.
TEST(GroupThousands, LeavesTextsLongerThan64CharactersAlone) {
    std::string text(65, '1');
    GroupThousands(text);
    EXPECT_EQ(text, std::string(65, '1'));
    std::string sixtyFour(64, '1');
    GroupThousands(sixtyFour);
    EXPECT_NE(sixtyFour.find(','), std::string::npos);
}

// A path that already has a drive and root comes back as typed, ".." included. Others are joined
// to the start directory and resolved: "..\y" from d:\x\w drops w and gives d:\x\y.
TEST(AbsoluteSourcePath, ResolvesAgainstTheStartDirectory) {
    struct Row {
        const char* typed;
        const char* start;
        const char* absolute;
    };
    const Row rows[] = {
        {"c:\\work", "d:\\x", "c:\\work"},            // absolute: as typed
        {"c:\\work\\..\\a", "d:\\x", "c:\\work\\..\\a"},
        {"c:\\", "d:\\x", "c:\\"},
        {"sub", "d:\\x", "d:\\x\\sub"},
        {"sub\\deeper\\", "d:\\x", "d:\\x\\sub\\deeper"},
        {"..\\y", "d:\\x\\w", "d:\\x\\y"},
        {"..\\..\\..", "d:\\x", "d:\\"},              // never above the root
        {".\\a\\.\\b", "d:\\", "d:\\a\\b"},
        {"a/b", "d:\\x", "d:\\x\\a\\b"},
        {"\\top", "d:\\x\\y", "d:\\top"},             // rooted: on the start drive
        {"d:sub", "d:\\x", "d:\\x\\sub"},             // drive-relative on the start drive
        {"e:sub", "d:\\x", "e:\\sub"},                // another drive: from its root
        {"\\\\server\\share", "d:\\x", "\\\\server\\share"},
    };
    for (const Row& row : rows) EXPECT_EQ(AbsoluteSourcePath(row.typed, row.start), row.absolute) << row.typed;
}

}  // namespace

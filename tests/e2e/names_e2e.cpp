// Names beyond ASCII: every name is moved as it is and printed in UTF-8,
// in the arguments, the walked directories and the files alike.  A name of
// 200 CJK characters fits the Windows build's path limit, which counts
// UTF-16 units; the native build counts bytes (604 of them here) and
// refuses it.  Of the Linux file systems here only NTFS (through ntfs-3g)
// holds a name that long, so that case makes a small NTFS volume of its own.
#include <algorithm>
#include <cstdlib>

#include "harness.h"

namespace {

using e2e::RunOptions;

constexpr std::int64_t kTime = 1600000000;  // a plain last-write time, 2020-09-13 UTC

// Wine reads host names in the locale's character set.
const RunOptions kUtf8Locale{.env = {"LC_ALL=C.UTF-8"}};

struct NameRow {
    const char* name;                   // also the row's directory
    std::string source;                 // below the row's directory
    std::string pattern;
    std::string dest;
    std::vector<std::string> files;     // below source; each file's content is its own name
    std::vector<std::string> moved;     // below source, in walk order
    int visited;                        // entries walked, directories included
};

std::string Repeat(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

class Names : public e2e::Case {
protected:
    void TearDown() override {
        if (mounted) std::system(("fusermount -u -z " + Quoted(Host("vol")) + " 2>/dev/null").c_str());
        e2e::Case::TearDown();
    }

    // An NTFS volume at vol/; false where this host cannot make one.
    bool MountNtfs() {
        const std::string image = Quoted(Host("ntfs.img"));
        Mkdir("vol");
        mounted = std::system(("truncate -s 8M " + image + " && mkntfs -F -Q -q " + image +
                               " >/dev/null 2>&1 && ntfs-3g " + image + " " + Quoted(Host("vol")) + " 2>/dev/null")
                                  .c_str()) == 0;
        return mounted;
    }

    // The lines of a run that moves these files (below source, in walk
    // order, each as long as its own name) out of visited entries.
    std::vector<std::string> MovedLines(const std::string& source, const std::string& dest,
                                        const std::vector<std::string>& moved, int visited) const {
        std::vector<std::string> lines;
        std::size_t bytes = 0;
        for (const std::string& file : moved) {
            std::string shown = file;
            for (char& c : shown)
                if (c == '/') c = '\\';
            lines = e2e::Join({lines, e2e::Transferred(Drive(source) + "\\" + shown, Drive(dest) + "\\" + shown)});
            bytes += file.size();
        }
        return e2e::Join({lines, {"", e2e::Summary(visited, moved.size(), std::to_string(bytes) + " bytes", "moved")}});
    }

    bool mounted = false;
};

TEST_P(Names, NamesBeyondAsciiAreMovedAndPrintedInUtf8) {
    const NameRow rows[] = {
        {"EmojiInAFileName", "src", "*.doc", "dst", {"emoji😀.doc"}, {"emoji😀.doc"}, 1},
        // In the arguments too: a source, a pattern and a destination
        // directory (made by the run, as is the subdirectory) beyond ASCII.
        {"EveryPlace",
         "quelle😀",
         "é*.doc",
         "ziel/目的地",
         {"目录/émoji😀.doc", "目录/other.doc", "Ärger.doc"},
         {"目录/émoji😀.doc"},
         4},
    };
    for (const NameRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string source = std::string(row.name) + "/" + row.source;
        const std::string dest = std::string(row.name) + "/" + row.dest;
        for (const std::string& file : row.files) Write(source + "/" + file, file);
        auto r = Run({Drive(source), row.pattern, Drive(dest)}, kUtf8Locale);
        EXPECT_EQ(r.status, 0) << r.out;
        e2e::ExpectLines(r.out, MovedLines(source, dest, row.moved, row.visited));
        for (const std::string& file : row.files) {
            bool moved = std::find(row.moved.begin(), row.moved.end(), file) != row.moved.end();
            EXPECT_EQ(Exists(source + "/" + file), !moved) << file;
            if (moved) EXPECT_EQ(Read(dest + "/" + file), file);
            else EXPECT_FALSE(Exists(dest + "/" + file)) << file;
        }
    }
}

// The case's name is short enough for the source path to stay below 260
// UTF-16 units.  Wine 8 makes no new host name of more than 255 bytes
// (CreateFileW fails with 2, a rename lands on the name's first 255
// bytes), so the file replaces an equal-dated copy of itself put there
// beforehand, whose name Wine finds.
TEST_P(Names, ACjkNameOf200Characters) {
    if (!MountNtfs()) GTEST_SKIP() << "no NTFS volume here (mkntfs and ntfs-3g with FUSE are needed)";
    const std::string name = Repeat("漢", 200) + ".txt";
    Write("vol/src/" + name, name);
    Write("vol/dst/" + name, "older");
    SetTime("vol/src/" + name, kTime);
    SetTime("vol/dst/" + name, kTime);
    auto r = Run({Drive("vol/src"), "*.*", Drive("vol/dst")}, kUtf8Locale);
    // Natively the destination path is too long: the file stays, named.
    EXPECT_EQ(r.status, Wine() ? 0 : 4) << r.out;
    if (Wine()) {
        e2e::ExpectLines(r.out, MovedLines("vol/src", "vol/dst", {name}, 1));
        EXPECT_FALSE(Exists("vol/src/" + name));
        EXPECT_TRUE(Read("vol/dst/" + name) == name) << "the destination was not replaced";
        EXPECT_EQ(Tree("vol/dst").size(), 1u);
        return;
    }
    EXPECT_NE(r.out.find("is too long!! ***********SKIPPING!!"), std::string::npos) << r.out;
    EXPECT_TRUE(Read("vol/src/" + name) == name) << "the source changed";
    EXPECT_EQ(Read("vol/dst/" + name), "older");
}

// Two names of 305 bytes that share their first 255, moved one run after
// the other into a fresh destination: Wine would give the first only
// those 255 bytes, and then take that file for the second and replace it.
// Neither is moved; both stay at the source, each with its report.
TEST_P(Names, NamesWineWouldCutShortStayAtTheSource) {
    if (!MountNtfs()) GTEST_SKIP() << "no NTFS volume here (mkntfs and ntfs-3g with FUSE are needed)";
    for (const char* last : {"1.txt", "2.txt"}) {
        const std::string name = Repeat("漢", 100) + last;
        SCOPED_TRACE(last);
        Write("vol/src/" + name, last);
        auto r = Run({Drive("vol/src"), "*.*", Drive("vol/dst")}, kUtf8Locale);
        // Each stays, named, and the run says so.
        EXPECT_EQ(r.status, 4) << r.out;
        if (Wine()) {
            EXPECT_NE(r.out.find("E005: File copy failed for " + Drive("vol/dst") + "\\" + name +
                                 ".\nError: 206 at location 5\n"),
                      std::string::npos)
                << r.out;
        } else {
            EXPECT_NE(r.out.find("is too long!! ***********SKIPPING!!"), std::string::npos) << r.out;
        }
        EXPECT_TRUE(Read("vol/src/" + name) == last) << "the source changed";
    }
    EXPECT_EQ(Tree("vol/dst"), std::vector<std::string>{});
}

KELVOR_E2E_SUITE(Names);

}  // namespace

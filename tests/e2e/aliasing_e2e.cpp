// A destination that is the source, or lies inside it, reached another way:
// through a link, through a second drive letter, or a hard link of the
// source file itself.  No file may be lost, and a file already inside the
// destination tree is never moved again.
#include <unistd.h>

#include "harness.h"

namespace {

using e2e::RunOptions;

class Aliasing : public e2e::Case {
protected:
    void SetUp() override {
        e2e::Case::SetUp();
        if (Wine()) GTEST_SKIP() << "host links are the POSIX build's concern";
        Write("src/a.txt", "aaa");
        Write("src/sub/b.txt", "bb");
    }
};

TEST_P(Aliasing, DestinationThatIsTheSourceThroughALinkMovesNothing) {
    ASSERT_EQ(::symlink(Host("src").c_str(), Host("link").c_str()), 0);
    auto r = Run({Drive("src"), "*.*", Drive("link")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Read("src/a.txt"), "aaa");
    EXPECT_EQ(Read("src/sub/b.txt"), "bb");
}

TEST_P(Aliasing, DestinationInsideTheSourceThroughALinkTakesEachFileOnce) {
    ASSERT_EQ(::symlink(Host("src").c_str(), Host("link").c_str()), 0);
    auto r = Run({Drive("src"), "*.*", Drive("link/out")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Tree("src"), (std::vector<std::string>{"out/", "out/a.txt", "out/sub/", "out/sub/b.txt", "sub/"}));
    EXPECT_EQ(Read("src/out/a.txt"), "aaa");
    EXPECT_EQ(Read("src/out/sub/b.txt"), "bb");
}

TEST_P(Aliasing, SecondDriveLetterOnTheSameDirectoryMovesNothing) {
    std::string drives = "KELVOR_DRIVES=t=" + std::string(KELVOR_E2E_ROOT) + ";s=" + KELVOR_E2E_ROOT;
    auto r = Run({Drive("src"), "*.*", Drive("src", 's')}, RunOptions{.env = {drives}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Read("src/a.txt"), "aaa");
    EXPECT_EQ(Read("src/sub/b.txt"), "bb");
}

TEST_P(Aliasing, HardLinkAtTheDestinationIsTheSameFileAndStays) {
    Mkdir("dst");
    ASSERT_EQ(::link(Host("src/a.txt").c_str(), Host("dst/a.txt").c_str()), 0);
    auto r = Run({Drive("src"), "a.txt", Drive("dst")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Read("src/a.txt"), "aaa");
    EXPECT_EQ(Read("dst/a.txt"), "aaa");
}

// A hard link of another source file at the destination is no more the
// source itself than any other file: it is replaced, whether the listing
// came to the linked source before or after the one that lands there.
// (A copy: a move's replace would change the linked source, which then
// stays as changed since it was listed.)
TEST_P(Aliasing, HardLinkOfAnotherSourceAtTheDestinationIsReplaced) {
    struct Linked {
        const char* dir;
        const char* source;  // a source file, linked at the destination as
        const char* as;      //   the name where another source lands
    };
    for (const Linked& c : {Linked{"earlier", "a.txt", "b.txt"}, Linked{"later", "b.txt", "a.txt"}}) {
        SCOPED_TRACE(c.dir);
        const std::string dir = c.dir;
        Write(dir + "/src/a.txt", "aaa");
        Write(dir + "/src/b.txt", "bb");
        Mkdir(dir + "/dst");
        ASSERT_EQ(::link(Host(dir + "/src/" + c.source).c_str(), Host(dir + "/dst/" + c.as).c_str()), 0);
        auto r = Run({Drive(dir + "/src"), "*.*", Drive(dir + "/dst"), "/c"});
        EXPECT_EQ(r.status, 0) << r.out;
        for (const char* end : {"/src/", "/dst/"}) {
            EXPECT_EQ(Read(dir + end + "a.txt"), "aaa");
            EXPECT_EQ(Read(dir + end + "b.txt"), "bb");
        }
    }
}

KELVOR_E2E_SUITE(Aliasing);

}  // namespace

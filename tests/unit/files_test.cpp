// The POSIX file calls on real files below a temporary directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host_files.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

class Files : public HostFiles {
protected:
    void SetUp() override {
        MakeRoot("kelvor-files");
        Write("a.txt", "a");
        Write("b.txt", "bb");
    }
    std::size_t Entries(const std::string& rel) {
        std::size_t n = 0;
        for (auto it = fs::directory_iterator(root / rel); it != fs::directory_iterator(); ++it) ++n;
        return n;
    }
    // A copy of rel for dest, held until published.
    platform::HeldCopy Held(const std::string& rel, const std::string& dest, platform::BOOL failIfExists = 0,
                            bool replaces = false) {
        platform::HeldCopy copy = {Drive(dest), replaces, {}, {}, {}, -1, {}};
        ok = platform::CopyToHeld(Drive(rel).c_str(), failIfExists, &copy) != 0;
        return copy;
    }
    // The identity of an existing destination, as the comparison sees it.
    platform::FileIdentity Seen(const std::string& rel) {
        platform::WIN32_FILE_ATTRIBUTE_DATA data;
        platform::FileIdentity identity{};
        EXPECT_TRUE(platform::GetPathAttributes(Drive(rel).c_str(), &data, &identity));
        return identity;
    }
    bool ok = false;  // the last Held succeeded
};

// The last destination directory stays open; one removed and made again
// meanwhile must not swallow the next copy.
TEST_F(Files, CopyIntoADirectoryMadeAgainLandsThere) {
    platform::HeldCopy a = Held("a.txt", "dst/a.txt");
    ASSERT_TRUE(ok);
    ASSERT_TRUE(platform::PublishCopies(&a, 1, false));
    fs::remove_all(root / "dst");
    fs::create_directories(root / "dst");
    platform::HeldCopy b = Held("b.txt", "dst/b.txt");
    ASSERT_TRUE(ok);
    ASSERT_TRUE(platform::PublishCopies(&b, 1, true));
    EXPECT_EQ(Read("dst/b.txt"), "bb");
    EXPECT_EQ(Entries("dst"), 1u);
}

// A held copy is nowhere to be seen until it is published; refusals come
// at the copy; the publish takes a free name only if it is still free and
// replaces only the file seen; nothing else is left behind.
TEST_F(Files, HeldCopyTakesOnlyWhatTheComparisonSaw) {
    Write("dst/a.txt", "old");
    Write("dst/b.txt", "keep");
    // The comparison saw both: only a file to be replaced is refused at the copy.
    platform::HeldCopy refused = Held("a.txt", "dst/a.txt", 1, true);
    EXPECT_FALSE(ok);
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_EXISTS);
    fs::permissions(root / "dst/b.txt", fs::perms::owner_read, fs::perm_options::replace);
    refused = Held("b.txt", "dst/b.txt", 0, true);
    EXPECT_FALSE(ok);
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);
    fs::permissions(root / "dst/b.txt", fs::perms::owner_all, fs::perm_options::replace);

    platform::HeldCopy copies[3] = {Held("a.txt", "dst/a.txt"), Held("b.txt", "dst/b.txt"), Held("a.txt", "dst/c.txt")};
    copies[0].replaces = true;
    copies[0].seen = Seen("dst/a.txt");
    copies[1].replaces = true;
    copies[1].seen = Seen("dst/b.txt");
    EXPECT_EQ(Entries("dst"), 2u);
    EXPECT_EQ(Read("dst/a.txt"), "old");
    // After the comparisons: b.txt is another file now (perhaps with the
    // same inode number, but a later change time), c.txt has appeared.
    ::usleep(20000);
    fs::remove(root / "dst/b.txt");
    Write("dst/b.txt", "someone else's");
    Write("dst/c.txt", "appeared");
    EXPECT_FALSE(platform::PublishCopies(copies, 3, true));
    EXPECT_EQ(copies[0].error.code, platform::ERROR_SUCCESS);
    EXPECT_EQ(copies[1].error.code, platform::ERROR_FILE_EXISTS);
    EXPECT_EQ(copies[2].error.code, platform::ERROR_FILE_EXISTS);
    EXPECT_EQ(Read("dst/a.txt"), "a");
    EXPECT_EQ(Read("dst/b.txt"), "someone else's");
    EXPECT_EQ(Read("dst/c.txt"), "appeared");
    EXPECT_EQ(Entries("dst"), 3u);
}

// A copy that is discarded leaves nothing; a failed flush names nothing.
TEST_F(Files, DiscardedAndUnflushedCopiesLeaveNothing) {
    platform::HeldCopy kept = Held("a.txt", "dst/a.txt");
    ASSERT_TRUE(ok);
    platform::DiscardCopy(&kept);
    ::setenv("KELVOR_FAULTS", "fdatasync=EIO", 1);
    platform::HeldCopy copy = Held("b.txt", "dst/b.txt");
    ASSERT_TRUE(ok);
    EXPECT_FALSE(platform::PublishCopies(&copy, 1, true));
    ::unsetenv("KELVOR_FAULTS");
    EXPECT_EQ(copy.error.code, 1117u);
    EXPECT_EQ(copy.error.hostError, EIO);
    EXPECT_EQ(Entries("dst"), 0u);
}

// Where the destination rewrites its directories in place, a publish reads
// each copy that its source's delete will read (on a share, or of a recent
// source) once before the names' flush, so that the access time a read
// stamps there goes out with the names; another copy, and any copy of a
// publish not asked to, is not read.  The copies are given their sources'
// access time, long past, which a read moves.
TEST_F(Files, CopiesTheDeleteWillReadAreReadOnceBeforeTheNamesFlush) {
    struct statvfs mounted;
    ASSERT_EQ(::statvfs(root.c_str(), &mounted), 0);
    if ((mounted.f_flag & ST_NOATIME) != 0) GTEST_SKIP() << "reads move no access time here";
    const struct timespec longAgo[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
    struct Case {
        bool share, recent, readFirst;
        bool read;  // the copy was read by the publish
    };
    const Case cases[] = {
        {false, true, true, true}, {true, false, true, true}, {false, false, true, false}, {true, true, false, false}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = std::string("c").append(std::to_string(n++)).append(".txt");
        Write(name, "data");
        ASSERT_EQ(::utimensat(AT_FDCWD, (root / name).c_str(), longAgo, 0), 0);
        platform::HeldCopy copy = Held(name, "dst/" + name);
        ASSERT_TRUE(ok);
        copy.share = c.share;
        copy.recent = c.recent;
        ASSERT_TRUE(platform::PublishCopies(&copy, 1, true, c.readFirst)) << name;
        struct stat st;
        ASSERT_EQ(::stat((root / "dst" / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_atim.tv_sec != longAgo[0].tv_sec, c.read) << name;
        EXPECT_EQ(Read("dst/" + name), "data");
    }
}

// Where copy_file_range has refused to copy between two devices, a later
// copy between them goes straight to read and write; a copy within one
// device still asks it.  Here the first refusal comes from the seam, and
// from then on every copy that asks fails.
TEST_F(Files, CopyRangeRefusedBetweenTwoDevicesIsStillAskedWithinOne) {
    const fs::path other = fs::path("/dev/shm") / ("kelvor-files-" + std::to_string(::getpid()));
    std::error_code error;
    fs::create_directories(other, error);
    struct stat here, there;
    if (error || ::stat(root.c_str(), &here) != 0 || ::stat(other.c_str(), &there) != 0 ||
        here.st_dev == there.st_dev) {
        fs::remove_all(other, error);
        GTEST_SKIP() << "no directory on another device than " << root;
    }
    std::ofstream(other / "c.txt") << "ccc";
    std::string c = "z:" + (other / "c.txt").string();
    std::replace(c.begin(), c.end(), '/', '\\');
    platform::HeldCopy copies[2] = {{Drive("dst/c1.txt"), false, {}, {}, {}, -1, {}},
                                    {Drive("dst/c2.txt"), false, {}, {}, {}, -1, {}}};
    ::setenv("KELVOR_FAULTS", "copy_file_range=EXDEV*1", 1);
    EXPECT_TRUE(platform::CopyToHeld(c.c_str(), 0, &copies[0]));
    ::setenv("KELVOR_FAULTS", "copy_file_range=EIO", 1);
    EXPECT_TRUE(platform::CopyToHeld(c.c_str(), 0, &copies[1]));
    Held("a.txt", "dst/a.txt");
    EXPECT_FALSE(ok);
    EXPECT_EQ(platform::GetLastError(), 1117u);
    ::unsetenv("KELVOR_FAULTS");
    EXPECT_TRUE(platform::PublishCopies(copies, 2, false));
    EXPECT_EQ(Read("dst/c1.txt"), "ccc");
    EXPECT_EQ(Read("dst/c2.txt"), "ccc");
    EXPECT_EQ(Entries("dst"), 2u);
    fs::remove_all(other);
}

}  // namespace

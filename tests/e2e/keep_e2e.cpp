// What a move keeps, as mv keeps it across file systems: owner, group and
// set-uid where they can be given, ACLs and extended attributes, holes,
// and hard links among the moved files; what the destination cannot hold
// is left out without giving anyone more rights than the source did.
// These are the host file system's properties: native build only.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>

#include "acl.h"
#include "harness.h"

namespace {

using e2e::RunOptions;
using e2e::RunResult;

constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";
constexpr char kNote[] = "user.note";
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kBeyondOneBatch = 300 * kMiB;  // more than a batch holds

using namespace acl;

uid_t Nobody() {
    struct passwd* pw = ::getpwnam("nobody");
    return pw != nullptr ? pw->pw_uid : static_cast<uid_t>(-1);
}

gid_t NobodysGroup() {
    struct passwd* pw = ::getpwnam("nobody");
    return pw != nullptr ? pw->pw_gid : static_cast<gid_t>(-1);
}

class Keep : public e2e::Case {
protected:
    void SetUp() override {
        e2e::Case::SetUp();
        if (Wine()) GTEST_SKIP() << "owners, ACLs, holes and hard links of the host are the POSIX build's concern";
    }

    struct stat Stat(const std::string& rel) const {
        struct stat st = {};
        EXPECT_EQ(::lstat(Host(rel).c_str(), &st), 0) << rel;
        return st;
    }

    // The attribute's value; "" when the file has none.
    std::string Attribute(const std::string& rel, const char* name) const {
        char value[4096];
        ssize_t n = ::lgetxattr(Host(rel).c_str(), name, value, sizeof value);
        return n < 0 ? std::string() : std::string(value, static_cast<std::size_t>(n));
    }

    void SetAttribute(const std::string& rel, const char* name, const std::string& value) const {
        ASSERT_EQ(::lsetxattr(Host(rel).c_str(), name, value.data(), value.size(), 0), 0) << rel << " " << name;
    }

    // Bytes at offset, written into an existing (sparse) file.
    void WriteAt(const std::string& rel, std::uint64_t offset, const std::string& bytes) const {
        int fd = ::open(Host(rel).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << rel;
        EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }

    RunResult Move(const std::string& dir, const std::string& faults = "",
                   const std::vector<std::string>& switches = {}) const {
        std::vector<std::string> args = {Drive(dir + "/src"), "*.*", Drive(dir + "/dst")};
        args.insert(args.end(), switches.begin(), switches.end());
        return Run(args, RunOptions{.faults = faults});
    }
};

// Run as root, as backup jobs are: the copy gets the source's owner and
// group, and set-uid and set-gid only with them.  Where no owner (or only
// the group) can be given, as on FAT or without the right, the bits go,
// and a group other than the source's gets no more than everyone.
TEST_P(Keep, OwnerGroupAndSetUidOnlyTogether) {
    if (::geteuid() != 0 || Nobody() == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and a user nobody";
    struct Row {
        const char* name;
        mode_t mode;
        std::string faults;
        mode_t expected;
        bool ownerKept;
        bool groupKept;
    };
    const std::vector<Row> rows = {
        {"SetUid", 04755, "", 04755, true, true},
        {"SetGid", 02750, "", 02750, true, true},
        {"SetUidWhereNoOwnerCanBeGiven", 04755, "fchown=EPERM", 0755, false, false},
        {"GroupWhereNoGroupCanBeGiven", 02770, "fchown=EPERM", 0700, false, false},
        {"SetGidWhereOnlyTheGroupCanBeGiven", 02750, "fchown=EPERM@0*1", 0750, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string dir = row.name;
        Write(dir + "/src/f", "program");
        ASSERT_EQ(::chown(Host(dir + "/src/f").c_str(), Nobody(), NobodysGroup()), 0);
        ASSERT_EQ(::chmod(Host(dir + "/src/f").c_str(), row.mode), 0);
        RunResult r = Move(dir, row.faults);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_FALSE(Exists(dir + "/src/f"));
        ASSERT_EQ(Read(dir + "/dst/f"), "program");
        struct stat st = Stat(dir + "/dst/f");
        EXPECT_EQ(st.st_mode & 07777, row.expected) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(st.st_uid, row.ownerKept ? Nobody() : ::geteuid());
        if (row.groupKept) {
            EXPECT_EQ(st.st_gid, NobodysGroup());
        }
    }
}

// An ACL and the other attributes arrive with the copy.  Where the
// destination holds no attributes at all (EOPNOTSUPP, as on FAT) the move
// goes on without them, the mode narrowed so that no one gets more than
// the ACL gave; an attribute that fails otherwise fails the copy, and the
// destination's name never shows a copy without it.
TEST_P(Keep, AclsAndAttributesBeforeTheName) {
    const std::string wideMask = Acl({{kUserObj, 6, kNoId}, {kGroupObj, 4, kNoId}, {kMask, 7, kNoId}, {kOther, 4, kNoId}});
    const std::string nobodyDenied = Acl({{kUserObj, 6, kNoId}, {kUser, 0, 65534}, {kGroupObj, 4, kNoId},
                                          {kMask, 4, kNoId}, {kOther, 4, kNoId}});
    struct Row {
        const char* name;
        std::string acl;
        std::string faults;
        mode_t expected;    // 0: no copy
        bool attributesKept;
    };
    const std::vector<Row> rows = {
        {"GroupEntryUnderAWideMask", wideMask, "", 0674, true},
        {"NamedUserDenied", nobodyDenied, "", 0644, true},
        {"WideMaskWhereNoneAreHeld", wideMask, "fsetxattr=EOPNOTSUPP", 0644, false},
        {"NamedUserDeniedWhereNoneAreHeld", nobodyDenied, "fsetxattr=EOPNOTSUPP", 0600, false},
        {"AttributeThatCannotBeWritten", wideMask, "fsetxattr=EIO", 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string dir = row.name;
        Write(dir + "/src/f", "shared");
        Mkdir(dir + "/dst");
        SetAttribute(dir + "/src/f", kAccessAcl, row.acl);
        SetAttribute(dir + "/src/f", kNote, "kept");
        RunResult r = Move(dir, row.faults);
        if (row.expected == 0) {
            // The copy's questions answered n at the end of input: the
            // source stays, and the run says so.
            EXPECT_EQ(r.status, 4) << r.out;
            EXPECT_NE(r.out.find("\nNot transferred: 1 files, each named above.\n"), std::string::npos) << r.out;
            EXPECT_EQ(Read(dir + "/src/f"), "shared");
            EXPECT_EQ(Tree(dir + "/dst"), std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_FALSE(Exists(dir + "/src/f"));
        ASSERT_EQ(Read(dir + "/dst/f"), "shared");
        EXPECT_EQ(Stat(dir + "/dst/f").st_mode & 07777, row.expected) << std::oct << (Stat(dir + "/dst/f").st_mode & 07777);
        EXPECT_EQ(Attribute(dir + "/dst/f", kAccessAcl), row.attributesKept ? row.acl : "");
        EXPECT_EQ(Attribute(dir + "/dst/f", kNote), row.attributesKept ? "kept" : "");
    }
}

// A destination directory with a default ACL gives new files an ACL of
// its own; a copy has its source's ACL or none, never the inherited one.
TEST_P(Keep, NoAclInheritedFromTheDestination) {
    const std::string own = Acl({{kUserObj, 6, kNoId}, {kGroupObj, 4, kNoId}, {kMask, 4, kNoId}, {kOther, 0, kNoId}});
    Write("src/plain", "p");
    ASSERT_EQ(::chmod(Host("src/plain").c_str(), 0640), 0);
    Write("src/own", "o");
    SetAttribute("src/own", kAccessAcl, own);
    Mkdir("dst");
    SetAttribute("dst", kDefaultAcl, Acl({{kUserObj, 7, kNoId}, {kUser, 7, 65534}, {kGroupObj, 7, kNoId},
                                          {kMask, 7, kNoId}, {kOther, 7, kNoId}}));
    RunResult r = Move(".");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Attribute("dst/plain", kAccessAcl), "");
    EXPECT_EQ(Stat("dst/plain").st_mode & 07777, 0640u);
    EXPECT_EQ(Attribute("dst/own", kAccessAcl), own);
    EXPECT_EQ(Stat("dst/own").st_mode & 07777, 0640u);
}

// A sparse file of 1 GiB with 4 KiB of data arrives with its holes: the
// same bytes, under 1 MiB of blocks.
TEST_P(Keep, SparseFileKeepsItsHoles) {
    const std::string data(4096, 'd');
    struct Row {
        const char* name;
        std::uint64_t offset;  // of the data
    };
    const std::vector<Row> rows = {{"DataInTheMiddle", kGiB / 2}, {"DataAtTheStart", 0}, {"DataAtTheEnd", kGiB - 4096}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string dir = row.name;
        WriteSized(dir + "/src/sparse", kGiB);
        WriteAt(dir + "/src/sparse", row.offset, data);
        RunResult r = Move(dir);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_FALSE(Exists(dir + "/src/sparse"));
        struct stat st = Stat(dir + "/dst/sparse");
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kGiB);
        EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, kMiB) << st.st_blocks << " blocks of 512 bytes";
        std::printf("%s: 1 GiB with 4 KiB of data arrived in %lld bytes of blocks\n", row.name,
                    static_cast<long long>(st.st_blocks) * 512);
        // Every byte: the data where it was, zeros elsewhere.
        std::ifstream in(Host(dir + "/dst/sparse"), std::ios::binary);
        std::string chunk(kMiB, '\0');
        int wrongChunks = 0;
        for (std::uint64_t at = 0; at < kGiB; at += kMiB) {
            std::string expected(kMiB, '\0');
            if (row.offset >= at && row.offset < at + kMiB) expected.replace(row.offset - at, data.size(), data);
            in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            wrongChunks += in.gcount() != static_cast<std::streamsize>(kMiB) || chunk != expected;
        }
        EXPECT_EQ(wrongChunks, 0);
    }
}

// Names of one file among the moved files arrive as names of one file,
// also when a batch was finished between them, and in a copy run; where
// no link can be made the names arrive as copies.
TEST_P(Keep, HardLinksArriveAsLinks) {
    struct Row {
        const char* name;
        std::vector<std::string> names;  // of one file, below src/
        std::uint64_t between;           // size of a sparse file "b" listed between "a" and "c"
        std::vector<std::string> switches;
        std::string faults;
        bool linked;
    };
    const std::vector<Row> rows = {
        {"TwoNamesInOneDirectory", {"a", "c"}, 0, {}, "", true},
        {"ThreeNamesInThreeDirectories", {"a", "x/c", "x/y/d"}, 0, {}, "", true},
        {"NamesInTwoBatches", {"a", "c"}, kBeyondOneBatch, {}, "", true},
        {"TwoLaterNamesInTheNextBatch", {"a", "c", "d"}, kBeyondOneBatch, {}, "", true},
        {"CopyRun", {"a", "c"}, 0, {"/c"}, "", true},
        {"NoLinkPossible", {"a", "c"}, 0, {}, "LinkToHeld=50", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string dir = row.name;
        Write(dir + "/src/" + row.names[0], "linked");
        for (std::size_t i = 1; i < row.names.size(); ++i) {
            std::string rel = dir + "/src/" + row.names[i];
            Mkdir(rel.substr(0, rel.find_last_of('/')));
            ASSERT_EQ(::link(Host(dir + "/src/" + row.names[0]).c_str(), Host(rel).c_str()), 0);
        }
        if (row.between > 0) WriteSized(dir + "/src/b", row.between);
        RunResult r = Move(dir, row.faults, row.switches);
        EXPECT_EQ(r.status, 0) << r.out;
        bool copyRun = !row.switches.empty();
        std::set<ino_t> inodes;
        for (const std::string& name : row.names) {
            EXPECT_EQ(Exists(dir + "/src/" + name), copyRun) << name;
            ASSERT_EQ(Read(dir + "/dst/" + name), "linked") << name;
            struct stat st = Stat(dir + "/dst/" + name);
            inodes.insert(st.st_ino);
            EXPECT_EQ(st.st_nlink, row.linked ? row.names.size() : 1u) << name;
        }
        EXPECT_EQ(inodes.size(), row.linked ? 1u : row.names.size());
        if (copyRun) {
            EXPECT_EQ(Stat(dir + "/src/a").st_nlink, row.names.size());
        }
    }
}

// A name outside the tree keeps its file; the moved name arrives as a
// copy of its own.
TEST_P(Keep, NameOutsideTheTreeKeepsItsFile) {
    Write("src/a", "shared");
    Mkdir("outside");
    ASSERT_EQ(::link(Host("src/a").c_str(), Host("outside/x").c_str()), 0);
    RunResult r = Move(".");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(Exists("src/a"));
    EXPECT_EQ(Read("dst/a"), "shared");
    EXPECT_EQ(Stat("dst/a").st_nlink, 1u);
    EXPECT_EQ(Read("outside/x"), "shared");
    EXPECT_EQ(Stat("outside/x").st_nlink, 1u);
}

// A directory the run makes mirrors its source directory: no one may read
// through it what they could not read at the source.  A read-only source
// directory's copy gets its bits at the end, after its files landed; a
// directory that was there before is left as it was.
TEST_P(Keep, DirectoriesMadeCarryNoMoreRightsThanTheirSources) {
    bool root = ::geteuid() == 0 && Nobody() != static_cast<uid_t>(-1);
    Write("a/src/private/f", "secret");
    Write("a/src/ro/f", "fixed");
    SetAttribute("a/src/private", kNote, "kept");
    if (root) ::chown(Host("a/src/private").c_str(), Nobody(), NobodysGroup());
    ::chmod(Host("a/src/private").c_str(), 0700);
    ::chmod(Host("a/src/ro").c_str(), 0555);
    ::chmod(Host("a/src").c_str(), 0750);
    Write("b/src/existing/f", "open");
    ::chmod(Host("b/src/existing").c_str(), 0700);
    Mkdir("b/dst/existing");
    ::chmod(Host("b/dst/existing").c_str(), 0777);
    for (const char* dir : {"a", "b"}) {
        RunResult r = Move(dir);
        EXPECT_EQ(r.status, 0) << r.out;
    }
    EXPECT_EQ(Stat("a/dst").st_mode & 07777, 0750u);
    EXPECT_EQ(Stat("a/dst/private").st_mode & 07777, 0700u);
    EXPECT_EQ(Attribute("a/dst/private", kNote), "kept");
    if (root) {
        EXPECT_EQ(Stat("a/dst/private").st_uid, Nobody());
    }
    EXPECT_EQ(Stat("a/dst/ro").st_mode & 07777, 0555u);
    EXPECT_EQ(Read("a/dst/private/f"), "secret");
    EXPECT_EQ(Read("a/dst/ro/f"), "fixed");
    EXPECT_EQ(Stat("b/dst/existing").st_mode & 07777, 0777u);
    EXPECT_EQ(Stat("b/dst/existing").st_uid, ::geteuid());
    EXPECT_EQ(Read("b/dst/existing/f"), "open");
}

// A symbolic link is moved or copied as the link itself, as mv and cp -a
// do: the same text, its own time, never what it points to, even where
// that lies outside the trees; with E two links are equal by their text.
TEST_P(Keep, SymbolicLinksMoveAsLinks) {
    Write("outside/file", "not ours");
    Write("m/src/plain", "p");
    Mkdir("m/src/sub");
    ASSERT_EQ(::symlink(Host("outside/file").c_str(), Host("m/src/out").c_str()), 0);
    ASSERT_EQ(::symlink(Host("outside").c_str(), Host("m/src/sub/dir").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", Host("m/src/.dangling").c_str()), 0);
    struct timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Host("m/src/out").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
    RunResult moved = Move("m");
    EXPECT_EQ(moved.status, 0) << moved.out;
    EXPECT_EQ(Tree("m/src"), (std::vector<std::string>{"sub/"}));
    auto text = [this](const std::string& rel) {
        char buffer[4096];
        ssize_t n = ::readlink(Host(rel).c_str(), buffer, sizeof buffer);
        return n < 0 ? std::string("(no link)") : std::string(buffer, static_cast<std::size_t>(n));
    };
    EXPECT_EQ(text("m/dst/out"), Host("outside/file"));
    EXPECT_EQ(text("m/dst/sub/dir"), Host("outside"));
    EXPECT_EQ(text("m/dst/.dangling"), "nowhere");
    EXPECT_EQ(Read("m/dst/plain"), "p");
    EXPECT_EQ(Stat("m/dst/out").st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(Read("outside/file"), "not ours");
    EXPECT_EQ(Tree("outside"), (std::vector<std::string>{"file"}));

    // Copied again with E: the same text is left alone, another is copied.
    Mkdir("c/src");
    ASSERT_EQ(::symlink(Host("outside/file").c_str(), Host("c/src/out").c_str()), 0);
    ASSERT_EQ(::symlink("old text", Host("c/src/changed").c_str()), 0);
    Mkdir("c/dst");
    ASSERT_EQ(::symlink(Host("outside/file").c_str(), Host("c/dst/out").c_str()), 0);
    ASSERT_EQ(::symlink("new text", Host("c/dst/changed").c_str()), 0);
    for (const char* rel : {"c/src/out", "c/src/changed", "c/dst/out", "c/dst/changed"})
        ASSERT_EQ(::utimensat(AT_FDCWD, Host(rel).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
    RunResult copied = Move("c", "", {"/c", "/e"});
    EXPECT_EQ(copied.status, 0) << copied.out;
    EXPECT_EQ(copied.out.find("out -->"), std::string::npos) << copied.out;
    EXPECT_NE(copied.out.find("changed -->"), std::string::npos) << copied.out;
    EXPECT_EQ(text("c/dst/changed"), "old text");
    EXPECT_EQ(text("c/src/changed"), "old text");
}

// A link copied in flight into a directory made for it, then held back by
// a question about an earlier file, is copied again in its turn: the
// directory removed and made again is the one it lands in.
TEST_P(Keep, LinkHeldBackIntoANewDirectoryLandsInItsTurn) {
    Write("h/src/a.txt", "a");
    Write("h/src/b.txt", "bb");
    Mkdir("h/src/n");
    ASSERT_EQ(::symlink("the text", Host("h/src/n/l").c_str()), 0);
    Write("h/dst/b.txt", "b");
    struct timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Host("h/dst/b.txt").c_str(), old, 0), 0);
    ASSERT_EQ(::chmod(Host("h/dst/b.txt").c_str(), 0444), 0);
    // Not stopped, not retried: b.txt stays, the link goes on.
    RunResult r = Run({Drive("h/src"), "*.*", Drive("h/dst")}, RunOptions{.input = "nn"});
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_EQ(r.out.find("E007"), std::string::npos) << r.out;
    char buffer[64];
    ssize_t n = ::readlink(Host("h/dst/n/l").c_str(), buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n < 0 ? 0 : static_cast<std::size_t>(n)), "the text") << r.out;
    EXPECT_EQ(Tree("h/src"), (std::vector<std::string>{"b.txt", "n/"}));
}

// A link's copy that fails anywhere on its way leaves the link at one end.
TEST_P(Keep, LinkFailuresOnTheWayLoseNothing) {
    for (const char* faults : {"readlinkat=EIO@0*1", "symlinkat=EIO", "fchownat=EIO", "utimensat=EIO", "renameat2=EIO",
                               "renameat2=EIO@1*1", "fsync=EIO", "unlinkat=EIO", "readlinkat=EIO@1*1"}) {
        std::string dir = faults;
        for (char& c : dir) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        SCOPED_TRACE(faults);
        Mkdir(dir + "/src");
        ASSERT_EQ(::symlink("the text", Host(dir + "/src/l").c_str()), 0);
        RunResult r = Run({Drive(dir + "/src"), "*.*", Drive(dir + "/dst")}, RunOptions{.input = "nnnn", .faults = faults});
        EXPECT_TRUE(r.status == 0 || r.status == 2 || r.status == 4) << r.out;
        char buffer[64];
        bool atSource = ::readlink(Host(dir + "/src/l").c_str(), buffer, sizeof buffer) == 8;
        bool atDest = ::readlink(Host(dir + "/dst/l").c_str(), buffer, sizeof buffer) == 8;
        EXPECT_TRUE(atSource || atDest) << r.out;
    }
}

// A file system that holds no mode, owner or attribute says so with
// EOPNOTSUPP, or, through FUSE (fusefat has no chmod), with ENOSYS: the
// copy goes on without them, as onto FAT.
TEST_P(Keep, WhatTheDestinationCannotHoldIsLeftOut) {
    for (const char* code : {"EOPNOTSUPP", "ENOSYS"}) {
        for (const char* call : {"fchmod", "fchown", "fsetxattr", "flistxattr"}) {
            std::string dir = std::string(call) + "_" + code;
            SCOPED_TRACE(dir);
            Write(dir + "/src/f", "data");
            ::chmod(Host(dir + "/src/f").c_str(), 0666);  // beyond the umask: the mode is set after the copy
            SetAttribute(dir + "/src/f", kNote, "kept");
            if (::geteuid() == 0 && Nobody() != static_cast<uid_t>(-1))
                ::chown(Host(dir + "/src/f").c_str(), Nobody(), NobodysGroup());
            RunResult r = Move(dir, std::string(call) + "=" + code);
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(r.out.find("E005"), std::string::npos) << r.out;
            EXPECT_FALSE(Exists(dir + "/src/f"));
            EXPECT_EQ(Read(dir + "/dst/f"), "data");
            // Never more rights than the source had.
            EXPECT_EQ(Stat(dir + "/dst/f").st_mode & ~static_cast<mode_t>(0666) & 07777, 0u);
        }
    }
}

// Each call of the paths above (owner, attributes, holes, links) failed at
// each of its uses, once and from then on: every file stays complete at
// one end at least, no destination name holds bytes no source had, a
// source still in place is reported, and the status is 0, 2, or 4 when a
// source stayed.
TEST_P(Keep, FailuresOnTheWayLoseNothing) {
    const std::map<std::string, std::string> files = {
        {"a", "linked"}, {"b", ""}, {"c", "linked"}, {"d", "with attributes"}, {"e", "plain"}, {"o", "nobody's"},
        {"s", ""}};
    // A file of another owner needs fchown, which only root may give.
    bool root = ::geteuid() == 0 && Nobody() != static_cast<uid_t>(-1);
    auto build = [&](const std::string& dir) {
        Write(dir + "/src/a", "linked");
        ::link(Host(dir + "/src/a").c_str(), Host(dir + "/src/c").c_str());
        WriteSized(dir + "/src/b", kBeyondOneBatch);
        Write(dir + "/src/d", "with attributes");
        SetAttribute(dir + "/src/d", kAccessAcl, Acl({{kUserObj, 6, kNoId}, {kGroupObj, 4, kNoId}, {kMask, 7, kNoId},
                                                      {kOther, 4, kNoId}}));
        SetAttribute(dir + "/src/d", kNote, "kept");
        Write(dir + "/src/e", "plain");
        Write(dir + "/src/o", "nobody's");
        if (root) {
            ::chown(Host(dir + "/src/o").c_str(), Nobody(), NobodysGroup());
            ::chmod(Host(dir + "/src/o").c_str(), 04755);
        }
        WriteSized(dir + "/src/s", 8 * kMiB);
        WriteAt(dir + "/src/s", 4 * kMiB, "in the middle");
        Mkdir(dir + "/dst");
        SetAttribute(dir + "/dst", kDefaultAcl, Acl({{kUserObj, 7, kNoId}, {kGroupObj, 7, kNoId}, {kOther, 7, kNoId}}));
    };
    // The sparse files by their size and the bytes in the middle.
    auto content = [&](const std::string& dir, const std::string& name) {
        if (name == "b") return std::to_string(Stat(dir + "/b").st_size);
        std::string text = Read(dir + "/" + name);
        return name == "s" ? std::to_string(text.size()) + ":" + text.substr(4 * kMiB, 13) : text;
    };
    build("clean");
    std::string counts = Host("counts.txt");
    RunResult clean = Run({Drive("clean/src"), "*.*", Drive("clean/dst")},
                          RunOptions{.faults = "None=0", .env = {"KELVOR_FAULT_COUNTS=" + counts}});
    ASSERT_EQ(clean.status, 0) << clean.out;
    std::map<std::string, std::string> expected;
    for (const auto& [name, unused] : files) expected[name] = content("clean/dst", name);
    ASSERT_EQ(Stat("clean/dst/a").st_ino, Stat("clean/dst/c").st_ino);

    std::set<std::string> calls = {"flistxattr", "fgetxattr", "fsetxattr", "fremovexattr", "lseek",
                                   "ftruncate",  "getdents64", "flock",     "getrandom",    "linkat",
                                   "LinkToHeld", "fstat",     "fchmod",    "copy_file_range"};
    if (root) calls.insert("fchown");
    std::ifstream in(counts);
    std::string name;
    long uses = 0;
    int trials = 0, lost = 0, wrong = 0, unreported = 0;
    std::set<std::string> covered;
    while (in >> name >> uses) {
        if (calls.count(name) == 0) continue;
        covered.insert(name);
        std::string code = std::islower(static_cast<unsigned char>(name[0])) ? "EIO" : "1117";
        for (long skip = 0; skip < std::min(uses, 8L); ++skip) {
            for (const char* count : {"*1", "*0"}) {
                std::string faults = name + "=" + code + "@" + std::to_string(skip) + count;
                std::string dir = std::string("t").append(std::to_string(trials++));
                build(dir);
                RunResult r = Move(dir, faults);
                EXPECT_TRUE(r.status == 0 || r.status == 2 || r.status == 4) << faults << "\n" << r.out;
                bool stayed = false;
                for (const auto& [file, unused] : files) {
                    bool atSource = Exists(dir + "/src/" + file) && content(dir + "/src", file) == expected[file];
                    stayed = stayed || Exists(dir + "/src/" + file);
                    bool atDest = Exists(dir + "/dst/" + file) && content(dir + "/dst", file) == expected[file];
                    if (!atSource && !atDest) {
                        ++lost;
                        ADD_FAILURE() << faults << ": lost " << file << "\n" << r.out;
                    }
                    if (Exists(dir + "/dst/" + file) && !atDest) {
                        ++wrong;
                        ADD_FAILURE() << faults << ": wrong " << file << "\n" << r.out;
                    }
                    // Kept by its delete, or by a copy that could not be finished or named.
                    std::string source = Drive(dir + "/src/" + file);
                    std::string dest = Drive(dir + "/dst/" + file);
                    if (atSource && r.out.find(source + " --> \n") != std::string::npos &&
                        r.out.find("E011: Problem deleting source file " + source) == std::string::npos &&
                        r.out.find("E005: File copy failed for " + dest + ".") == std::string::npos) {
                        ++unreported;
                        ADD_FAILURE() << faults << ": " << file << " stayed unreported\n" << r.out;
                    }
                }
                // A run that reached its end with a source in place says so.
                if (stayed && r.status != 2) {
                    EXPECT_EQ(r.status, 4) << faults << "\n" << r.out;
                }
            }
        }
    }
    std::printf("keep faults: %d trials over %zu calls, %d files lost, %d wrong, %d reports missing\n", trials,
                covered.size(), lost, wrong, unreported);
    EXPECT_EQ(covered.size(), calls.size());
}

KELVOR_E2E_SUITE(Keep);

}  // namespace

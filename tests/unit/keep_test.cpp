// What a copy keeps on POSIX: the mode that stands in for an ACL the
// destination cannot hold, and the links held for later names of a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "acl.h"
#include "host_files.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"

namespace {

namespace fs = std::filesystem;

using namespace acl;

// Nobody gets more than the ACL gave: the owning group no more than its
// entry and any named user (who may be in it), everyone else no more than
// the other entry, any named user and any named group, all within the mask.
TEST(ModeWithoutAcl, NoOneGetsMoreThanTheAclGave) {
    struct Row {
        const char* name;
        mode_t mode;
        std::string acl;
        mode_t expected;
    };
    const std::vector<Row> rows = {
        {"group entry under a wide mask", 0674,
         Acl({{kUserObj, 6, kNoId}, {kGroupObj, 4, kNoId}, {kMask, 7, kNoId}, {kOther, 4, kNoId}}), 0644},
        {"named user with less than others", 0644,
         Acl({{kUserObj, 6, kNoId}, {kUser, 0, 1000}, {kGroupObj, 4, kNoId}, {kMask, 4, kNoId}, {kOther, 4, kNoId}}),
         0600},
        {"named group with less than others", 0754,
         Acl({{kUserObj, 7, kNoId}, {kGroupObj, 5, kNoId}, {kGroup, 1, 100}, {kMask, 5, kNoId}, {kOther, 4, kNoId}}),
         0750},
        {"named entries cut by the mask", 04775,
         Acl({{kUserObj, 7, kNoId}, {kUser, 7, 1000}, {kGroupObj, 7, kNoId}, {kGroup, 7, 100}, {kMask, 5, kNoId},
              {kOther, 5, kNoId}}),
         04755},
        {"no mask: the entries as they are", 0640,
         Acl({{kUserObj, 6, kNoId}, {kGroupObj, 4, kNoId}, {kOther, 0, kNoId}}), 0640},
        {"never more than the mode", 0600,
         Acl({{kUserObj, 6, kNoId}, {kGroupObj, 7, kNoId}, {kMask, 7, kNoId}, {kOther, 7, kNoId}}), 0600},
        {"unreadable: owner only", 02775, std::string("\x01\0\0\0", 4), 02700},
        {"cut short: owner only", 0664, Acl({{kUserObj, 6, kNoId}}).substr(0, 9), 0600},
    };
    for (const Row& row : rows)
        EXPECT_EQ(platform::posix::ModeWithoutAcl(row.mode, row.acl), row.expected) << row.name;
}

// Public: the rows' changes are made from outside the test body.
class HeldLinks : public HostFiles {
public:
    void SetUp() override {
        MakeRoot("kelvor-links");
        Write("a", "shared");
        std::filesystem::create_hard_link(root / "a", root / "b");
    }
    ino_t Inode(const std::string& rel) {
        struct stat st;
        return ::lstat((root / rel).c_str(), &st) == 0 ? st.st_ino : 0;
    }
    platform::HeldCopy Copy(const std::string& rel, const std::string& dest) {
        platform::HeldCopy copy = {Drive(dest), false, {}, {}, {}, -1, {}};
        EXPECT_TRUE(platform::CopyToHeld(Drive(rel).c_str(), 0, &copy));
        return copy;
    }
    bool Link(const std::string& rel, const platform::HeldCopy& earlier, const std::string& dest,
              platform::HeldCopy* copy) {
        *copy = {Drive(dest), false, {}, {}, {}, -1, {}};
        return platform::LinkToHeld(Drive(rel).c_str(), 0, earlier, copy) != 0;
    }
};

// A copy still held and the link held to it get their names together.
TEST_F(HeldLinks, LinkToAHeldCopyIsNamedWithIt) {
    platform::HeldCopy copies[2] = {Copy("a", "dst/a"), {}};
    EXPECT_EQ(copies[0].links, 2u);
    ASSERT_TRUE(Link("b", copies[0], "dst/b", &copies[1]));
    EXPECT_TRUE(fs::is_empty(root / "dst"));
    ASSERT_TRUE(platform::PublishCopies(copies, 2, true));
    EXPECT_EQ(Read("dst/b"), "shared");
    EXPECT_EQ(Inode("dst/a"), Inode("dst/b"));
    EXPECT_EQ(fs::hard_link_count(root / "dst/a"), 2u);
}

// Once named, the copy is linked only while its name still holds it and
// the source is still what was copied; else the caller copies.
TEST_F(HeldLinks, LinkToANamedCopyOnlyWhileBothAreAsCopied) {
    struct Row {
        const char* name;
        void (*change)(HeldLinks*);
        platform::DWORD error;  // 0: linked
    };
    const std::vector<Row> rows = {
        {"unchanged", [](HeldLinks*) {}, 0},
        {"source rewritten", [](HeldLinks* t) { t->Write("b", "changed"); }, platform::ERROR_FILE_INVALID},
        {"copy replaced",
         [](HeldLinks* t) {
             fs::remove(t->root / "dst/a");
             t->Write("dst/a", "shared");
         },
         platform::ERROR_FILE_INVALID},
        {"copy gone", [](HeldLinks* t) { fs::remove(t->root / "dst/a"); }, platform::ERROR_FILE_NOT_FOUND},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(root / "dst");
        fs::create_directories(root / "dst");
        Write("a", "shared");
        platform::HeldCopy earlier = Copy("a", "dst/a");
        ASSERT_TRUE(platform::PublishCopies(&earlier, 1, true));
        row.change(this);
        platform::HeldCopy link;
        bool linked = Link("b", earlier, "dst/b", &link);
        EXPECT_EQ(linked, row.error == 0);
        if (!linked) {
            EXPECT_EQ(platform::GetLastError(), row.error);
            EXPECT_FALSE(fs::exists(root / "dst/b"));
            continue;
        }
        ASSERT_TRUE(platform::PublishCopies(&link, 1, true));
        EXPECT_EQ(Inode("dst/a"), Inode("dst/b"));
        EXPECT_EQ(std::distance(fs::directory_iterator(root / "dst"), fs::directory_iterator()), 2);
    }
}

// The destination is dealt with as for a copy: a missing directory fails
// at once; a name taken since the comparison saw it free stays, and the
// link is not named (80).
TEST_F(HeldLinks, DestinationTreatsALinkAsACopy) {
    platform::HeldCopy earlier = Copy("a", "dst/a");
    platform::HeldCopy link;
    EXPECT_FALSE(Link("b", earlier, "missing/b", &link));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_PATH_NOT_FOUND);
    ASSERT_TRUE(Link("b", earlier, "dst/b", &link));
    Write("dst/b", "there");
    platform::HeldCopy copies[2] = {std::move(earlier), std::move(link)};
    EXPECT_FALSE(platform::PublishCopies(copies, 2, true));
    EXPECT_EQ(copies[0].error.code, platform::ERROR_SUCCESS);
    EXPECT_EQ(copies[1].error.code, platform::ERROR_FILE_EXISTS);
    EXPECT_EQ(Read("dst/b"), "there");
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "dst"), fs::directory_iterator()), 2);
}

}  // namespace

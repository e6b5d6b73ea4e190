// An ACL as the value of its extended attribute (linux/posix_acl_xattr.h):
// a version, then entries of a tag, permissions and an id, little-endian.
#pragma once

#include <string>
#include <vector>

namespace acl {

struct AclEntry {
    unsigned tag;
    unsigned perm;
    unsigned id;
};

enum : unsigned { kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20 };
constexpr unsigned kNoId = 0xffffffff;  // of the entries that name no one

inline std::string Acl(const std::vector<AclEntry>& entries) {
    std::string value("\x02\0\0\0", 4);
    auto put = [&value](unsigned v, int bytes) {
        for (int i = 0; i < bytes; ++i) value.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    for (const AclEntry& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return value;
}

}  // namespace acl

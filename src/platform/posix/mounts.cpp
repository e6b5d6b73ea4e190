// What the run learns about the mounts it reads from and writes to, and
// says once in its output: a share that uploads copies after their close,
// one that answers extended attributes with an error of its own, one that
// gives more rights than were set, one that keeps no last-write times.
// The mount of a file is found in the kernel's table of the process's
// mounts by its device.
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/posix/posix.h"
#include "platform/posix/syscalls.h"

namespace platform::posix {
namespace {

constexpr std::size_t kReadStep = 1 << 16;
constexpr std::size_t kMostTable = 1 << 24;  // a table larger than this is not read

std::mutex mountsLock;
std::map<dev_t, Mount> mountsSeen;  // by device, as far as looked up

std::mutex noticesLock;
std::set<std::string> noticed;     // the keys said, or waiting to be
std::deque<std::string> waiting;   // lines not yet taken

bool ReadTable(std::string* text) {
    int fd = sys.openat(AT_FDCWD, "/proc/self/mountinfo", O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    bool read = true;
    for (;;) {
        std::size_t at = text->size();
        text->resize(at + kReadStep);
        ssize_t got = sys.read(fd, text->data() + at, kReadStep);
        text->resize(at + static_cast<std::size_t>(got > 0 ? got : 0));
        if (got == 0) break;
        if ((got < 0 && errno != EINTR) || text->size() > kMostTable) {
            read = false;
            break;
        }
    }
    sys.close(fd);
    return read;
}

// The table writes a space, tab, newline or backslash in a field as "\ooo".
std::string Unescaped(const std::string& field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        bool octal = field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
                     field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7';
        if (!octal) {
            text.push_back(field[i]);
            continue;
        }
        text.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
        i += 3;
    }
    return text;
}

// One line of the table: "id parent major:minor root point options
// [tags...] - type source super-options".
bool ReadLine(const std::string& line, unsigned* devMajor, unsigned* devMinor, Mount* mount) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, options, field;
    if (!(fields >> id >> parent >> device >> root >> point >> options)) return false;
    while (fields >> field && field != "-") {
    }
    if (field != "-" || !(fields >> mount->type >> mount->source)) return false;
    fields >> mount->options;
    mount->point = Unescaped(point);
    mount->root = Unescaped(root);
    mount->source = Unescaped(mount->source);
    return std::sscanf(device.c_str(), "%u:%u", devMajor, devMinor) == 2;
}

}  // namespace

bool MountOf(int fd, Mount* mount) {
    struct stat st;
    if (sys.fstat(fd, &st) != 0) return false;
    {
        std::lock_guard<std::mutex> lock(mountsLock);
        auto known = mountsSeen.find(st.st_dev);
        if (known != mountsSeen.end()) *mount = known->second;
        if (known != mountsSeen.end()) return true;
    }
    std::string table;
    if (!ReadTable(&table)) return false;
    std::istringstream lines(table);
    std::string line;
    bool found = false;
    // A mount made over another of the same device comes later.
    while (std::getline(lines, line)) {
        Mount seen;
        unsigned devMajor = 0, devMinor = 0;
        if (!ReadLine(line, &devMajor, &devMinor, &seen) || devMajor != major(st.st_dev) || devMinor != minor(st.st_dev))
            continue;
        *mount = seen;
        found = true;
    }
    std::lock_guard<std::mutex> lock(mountsLock);
    if (found) mountsSeen[st.st_dev] = *mount;
    return found;
}

bool UploadsAfterClose(const Mount& mount) {
    // rclone's own type; davfs2 mounts through FUSE with the server's address as its source.
    bool web = mount.source.rfind("http://", 0) == 0 || mount.source.rfind("https://", 0) == 0;
    return mount.type == "fuse.rclone" || mount.type == "davfs" || (mount.type.rfind("fuse", 0) == 0 && web);
}

bool SameShareSamePlace(int dirA, const std::string& a, int dirB, const std::string& b) {
    Mount x, y;
    if (!MountOf(dirA, &x) || !MountOf(dirB, &y) || x.type != y.type || x.source != y.source) return false;
    auto within = [](const Mount& m, const std::string& path) {
        std::string rest = path.compare(0, m.point.size(), m.point) == 0 ? path.substr(m.point.size()) : path;
        std::string at = m.root + "/" + rest;
        std::string folded;
        for (char c : at)
            if (c != '/' || folded.empty() || folded.back() != '/') folded.push_back(c);
        return folded;
    };
    return within(x, a) == within(y, b);
}

std::string MountName(const Mount& mount) { return mount.point + " (" + mount.type + " " + mount.source + ")"; }

void Notice(const std::string& key, const std::string& line) {
    std::lock_guard<std::mutex> lock(noticesLock);
    if (noticed.insert(key).second) waiting.push_back(line);
}

void NoticeAboutMountOf(int fd, const char* kind, const std::string& text) {
    Mount mount;
    std::string name = MountOf(fd, &mount) ? MountName(mount) : std::string("a mount");
    Notice(std::string(kind) + ":" + name, "Note: " + name + " " + text + "\n");
}

}  // namespace platform::posix

namespace platform {

bool TakeNotice(std::string* line) {
    std::lock_guard<std::mutex> lock(posix::noticesLock);
    if (posix::waiting.empty()) return false;
    *line = std::move(posix::waiting.front());
    posix::waiting.pop_front();
    return true;
}

}  // namespace platform

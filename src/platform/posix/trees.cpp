// The two trees of a run, reached by handles.  The source and destination
// roots are opened once; every directory below them is opened from its
// parent's handle one name at a time, never following a link, and every
// file is looked at, opened, made and removed relative to its directory's
// handle, the way rm -r keeps its place.  A directory that is swapped for
// a link while the run goes on is never entered, so nothing outside the
// trees the user named is read, written or deleted through one.
//
// Each tree keeps the chain of directories opened last: the walk goes
// depth first and the copies land in the same order, so most lookups find
// their directory open already and name one component against it.
#include <cerrno>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "platform/posix/posix.h"
#include "platform/posix/syscalls.h"

namespace platform::posix {
namespace {

struct OpenTree {
    std::string root;                // the root's host path, as the run names it
    int rootFd;                      // the root, open; -1 while the tree is not open
    std::vector<std::string> names;  // the chain of directories open below the root
    std::vector<int> fds;            // fds[i] is the directory names[0..i]
};

OpenTree trees[2] = {{{}, -1, {}, {}}, {{}, -1, {}, {}}};  // the source's, the destination's

void CloseChain(OpenTree* tree, std::size_t keep) {
    while (tree->fds.size() > keep) {
        sys.close(tree->fds.back());
        tree->fds.pop_back();
        tree->names.pop_back();
    }
}

void CloseTree(OpenTree* tree) {
    CloseChain(tree, 0);
    if (tree->rootFd >= 0) sys.close(tree->rootFd);
    *tree = {{}, -1, {}, {}};
}

std::vector<std::string> Components(const std::string& rest) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = rest.find('/', start);
        if (end == std::string::npos) end = rest.size();
        if (end > start && rest.compare(start, end - start, ".") != 0) parts.push_back(rest.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The open tree that host lies in (the one with the longer root), with the
// components below its root; nullptr when host lies in neither.  A
// relative host path is below the source root, where the walk lists.
OpenTree* TreeOf(const std::string& host, std::vector<std::string>* below) {
    OpenTree* best = nullptr;
    for (OpenTree& tree : trees) {
        if (tree.rootFd < 0) continue;
        const std::string& root = tree.root;
        bool inside = root == "/" ? host[0] == '/'
                                  : host.compare(0, root.size(), root) == 0 &&
                                        (host.size() == root.size() || host[root.size()] == '/');
        if (inside && (best == nullptr || root.size() > best->root.size())) best = &tree;
    }
    if (best != nullptr) {
        *below = Components(host.substr(best->root == "/" ? 0 : best->root.size()));
        return best;
    }
    if (!host.empty() && host[0] != '/' && trees[0].rootFd >= 0) {
        *below = Components(host);
        return &trees[0];
    }
    return nullptr;
}

// The directory of the first count components, opened from the chain's
// longest matching part down; -1, errno set (ELOOP for a link), when one
// cannot be opened as a directory.
int DirectoryIn(OpenTree* tree, const std::vector<std::string>& components, std::size_t count) {
    std::size_t same = 0;
    while (same < tree->names.size() && same < count && tree->names[same] == components[same]) ++same;
    CloseChain(tree, same);
    for (std::size_t i = same; i < count; ++i) {
        if (components[i] == "..") {
            errno = EACCES;  // never above the root
            return -1;
        }
        int parent = i == 0 ? tree->rootFd : tree->fds[i - 1];
        int fd = sys.openat(parent, components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0) return -1;
        tree->names.push_back(components[i]);
        tree->fds.push_back(fd);
    }
    return count == 0 ? tree->rootFd : tree->fds[count - 1];
}

}  // namespace

bool Locate(const std::string& host, Located* at) {
    std::vector<std::string> below;
    OpenTree* tree = TreeOf(host, &below);
    if (tree == nullptr || below.empty()) {
        *at = {AT_FDCWD, host};
        return true;
    }
    int dir = DirectoryIn(tree, below, below.size() - 1);
    if (dir < 0) return false;
    *at = {dir, below.back()};
    return true;
}

int OpenDirectoryAt(const std::string& host) {
    std::vector<std::string> below;
    OpenTree* tree = TreeOf(host, &below);
    if (tree == nullptr) return sys.openat(AT_FDCWD, host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    int fd = DirectoryIn(tree, below, below.size());
    return fd < 0 ? -1 : sys.dup(fd);
}

bool DirectoryExists(const std::string& host) {
    std::vector<std::string> below;
    OpenTree* tree = TreeOf(host, &below);
    if (tree != nullptr) return DirectoryIn(tree, below, below.size()) >= 0;
    struct stat st;
    return sys.fstatat(AT_FDCWD, host.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

void ForgetOpenDirectories() {
    for (OpenTree& tree : trees) CloseChain(&tree, 0);
}

}  // namespace platform::posix

namespace platform {

BOOL OpenTrees(const char* sourceRoot, const char* destRoot) {
    const char* roots[2] = {sourceRoot, destRoot};
    for (int i = 0; i < 2; ++i) {
        posix::CloseTree(&posix::trees[i]);
        if (roots[i] == nullptr) continue;
        std::string host;
        if (!posix::ToHostPath(roots[i], &host)) return 0;
        while (host.size() > 1 && host.back() == '/') host.pop_back();
        int fd = posix::sys.openat(AT_FDCWD, host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (fd < 0) {
            posix::SetErrorFromErrno(errno, host);
            return 0;
        }
        posix::trees[i] = {host, fd, {}, {}};
    }
    return 1;
}

}  // namespace platform

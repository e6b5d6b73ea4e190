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
// their directory open already and name one component against it.  Copies
// are made on several threads at once: the chains are looked up under one
// lock, and a lookup holds its directory open for as long as it lives, so
// that a chain moving on elsewhere never closes a directory still in use.
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "platform/posix/posix.h"
#include "platform/posix/syscalls.h"

namespace platform::posix {
namespace {

struct OpenTree {
    std::string root;                        // the root's host path, as the run names it
    DirectoryHold rootDir;                   // the root, open; null while the tree is not open
    std::vector<std::string> names;          // the chain of directories open below the root
    std::vector<DirectoryHold> directories;  // directories[i] is names[0..i]
};

// The source's and the destination's.  Never destroyed: the directories
// stay open until the process ends, as the closes would come after the
// records of the test seam are gone.
std::array<OpenTree, 2>& trees = *new std::array<OpenTree, 2>;
std::mutex treesLock;

DirectoryHold Hold(int fd) { return std::make_shared<const OpenDirectory>(fd); }

void CloseChain(OpenTree* tree, std::size_t keep) {
    tree->directories.resize(std::min(keep, tree->directories.size()));
    tree->names.resize(tree->directories.size());
}

void CloseTree(OpenTree* tree) { *tree = {}; }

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
        if (tree.rootDir == nullptr) continue;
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
    if (!host.empty() && host[0] != '/' && trees[0].rootDir != nullptr) {
        *below = Components(host);
        return &trees[0];
    }
    return nullptr;
}

// The directory of the first count components, opened from the chain's
// longest matching part down; null, errno set (ELOOP for a link), when one
// cannot be opened as a directory.  Called with treesLock held.
DirectoryHold DirectoryIn(OpenTree* tree, const std::vector<std::string>& components, std::size_t count) {
    std::size_t same = 0;
    while (same < tree->names.size() && same < count && tree->names[same] == components[same]) ++same;
    CloseChain(tree, same);
    for (std::size_t i = same; i < count; ++i) {
        if (components[i] == "..") {
            errno = EACCES;  // never above the root
            return nullptr;
        }
        int parent = i == 0 ? tree->rootDir->fd : tree->directories[i - 1]->fd;
        int fd = sys.openat(parent, components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0) return nullptr;
        tree->names.push_back(components[i]);
        tree->directories.push_back(Hold(fd));
    }
    return count == 0 ? tree->rootDir : tree->directories[count - 1];
}

}  // namespace

OpenDirectory::~OpenDirectory() { sys.close(fd); }

bool Locate(const std::string& host, Located* at) {
    std::vector<std::string> below;
    std::lock_guard<std::mutex> lock(treesLock);
    OpenTree* tree = TreeOf(host, &below);
    if (tree == nullptr || below.empty()) {
        *at = {AT_FDCWD, host, nullptr};
        return true;
    }
    DirectoryHold dir = DirectoryIn(tree, below, below.size() - 1);
    if (dir == nullptr) return false;
    *at = {dir->fd, below.back(), dir};
    return true;
}

DirectoryHold HoldDirectoryAt(const std::string& host) {
    std::vector<std::string> below;
    std::unique_lock<std::mutex> lock(treesLock);
    OpenTree* tree = TreeOf(host, &below);
    if (tree != nullptr) return DirectoryIn(tree, below, below.size());
    lock.unlock();
    int fd = sys.openat(AT_FDCWD, host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    return fd < 0 ? nullptr : Hold(fd);
}

int OpenDirectoryAt(const std::string& host) {
    DirectoryHold dir = HoldDirectoryAt(host);
    return dir == nullptr ? -1 : sys.dup(dir->fd);
}

bool DirectoryExists(const std::string& host) {
    std::vector<std::string> below;
    {
        std::lock_guard<std::mutex> lock(treesLock);
        OpenTree* tree = TreeOf(host, &below);
        if (tree != nullptr) return DirectoryIn(tree, below, below.size()) != nullptr;
    }
    struct stat st;
    return sys.fstatat(AT_FDCWD, host.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

void ForgetOpenDirectories() {
    std::lock_guard<std::mutex> lock(treesLock);
    for (OpenTree& tree : trees) CloseChain(&tree, 0);
}

}  // namespace platform::posix

namespace platform {

TreesOpened OpenTrees(const char* sourceRoot, const char* destRoot) {
    const char* roots[2] = {sourceRoot, destRoot};
    const TreesOpened unopened[2] = {kSourceTreeUnopened, kDestinationTreeUnopened};
    for (int i = 0; i < 2; ++i) {
        {
            std::lock_guard<std::mutex> lock(posix::treesLock);
            posix::CloseTree(&posix::trees[i]);
        }
        if (roots[i] == nullptr) continue;
        std::string host;
        if (Faulted("OpenTrees") || !posix::ToHostPath(roots[i], &host)) return unopened[i];
        while (host.size() > 1 && host.back() == '/') host.pop_back();
        int fd = posix::sys.openat(AT_FDCWD, host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (fd < 0) {
            posix::SetErrorFromErrno(errno, host);
            return unopened[i];
        }
        std::lock_guard<std::mutex> lock(posix::treesLock);
        posix::trees[i] = {host, posix::Hold(fd), {}, {}};
    }
    return kTreesOpen;
}

}  // namespace platform

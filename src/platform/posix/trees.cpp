// The two trees of a run, reached by handles.  The source and destination
// roots are opened once; every directory below them is opened from its
// parent's handle one name at a time, never following a link, and every
// file is looked at, opened, made and removed relative to its directory's
// handle, the way rm -r keeps its place.  A directory that is swapped for
// a link while the run goes on is never entered, so nothing outside the
// trees the user named is read, written or deleted through one.
//
// Each tree keeps a few directories open, each opened from its parent's
// handle: the walk on the program's thread and the copies on their own
// threads are in different directories at once (the copies land in the
// one the walk has just left), and both find theirs open, so a directory
// is opened about once.  The least recently used goes when there are too
// many: copies in flight hold files of their own (MaxHeldCopies), and the
// directories share what is left with the listings and the sources read.
// A directory found missing is taken as missing by the lookups that
// follow until the run opens or makes a directory: the comparison, the
// report of its failure, the case-folding test and the copy each look for
// a destination directory not made yet.  The lock covers the records
// only: directories are opened and closed outside it, and a lookup holds
// its directory open for as long as it lives, so that one put out of the
// cache meanwhile is never closed while in use.
#include <array>
#include <atomic>
#include <dirent.h>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "platform/posix/posix.h"
#include "platform/posix/syscalls.h"

namespace platform::posix {
namespace {

constexpr std::size_t kKeptPerTree = 16;

struct KeptDirectory {
    std::string path;    // its components below the root, joined by '/'
    DirectoryHold dir;   // open
    std::uint64_t used;  // the tree's count of uses when it last served a lookup
};

struct OpenTree {
    std::string root;                  // the root's host path, as the run names it
    DirectoryHold rootDir;             // the root, open; null while the tree is not open
    std::vector<KeptDirectory> kept;   // at most kKeptPerTree
    std::uint64_t uses = 0;            // counts the uses of kept directories, for their order
};

// The source's and the destination's.  Never destroyed: the directories
// stay open until the process ends, as the closes would come after the
// records of the test seam are gone.
std::array<OpenTree, 2>& trees = *new std::array<OpenTree, 2>;
std::mutex treesLock;
// Counts what makes a lookup's findings old: the trees opened again, their
// directories forgotten, a directory made.  A lookup that began before the
// last of them keeps nothing it found.  Changed under the lock, read
// without it by a thread that finds a directory again.
std::atomic<std::uint64_t> changes{0};
// A directory found missing (components joined as in KeptDirectory) and
// the tree it is in; null when none.
const OpenTree* missingIn = nullptr;
std::string missingPath;

DirectoryHold Hold(int fd) { return std::make_shared<const OpenDirectory>(fd); }

// The directories this thread found last below the roots, by the host
// path it looked up, while nothing changed since: a thread works in one or
// two directories at a time (a copy thread reads a source in one and
// writes its copy in another), and finds them again without the lock,
// which the threads would otherwise meet at for every file.  Not a hold:
// one that the trees let go of meanwhile is looked up again.
struct FoundHere {
    std::string path;
    std::weak_ptr<const OpenDirectory> dir;
    std::uint64_t at;  // the count of changes before it was looked up
};
thread_local std::array<FoundHere, 2> foundHere;

DirectoryHold FoundAgain(std::string_view path) {
    const std::uint64_t now = changes;
    for (const FoundHere& found : foundHere)
        if (found.at == now && found.path == path)
            if (DirectoryHold dir = found.dir.lock()) return dir;
    return nullptr;
}

void NoteFound(std::string_view path, const DirectoryHold& dir, std::uint64_t began) {
    if (dir == nullptr) return;
    foundHere[1] = std::move(foundHere[0]);
    foundHere[0] = {std::string(path), dir, began};
}

// A last component that names an entry of its own directory.
bool PlainName(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

void ForgetMissing() { missingIn = nullptr; }

void CloseTree(OpenTree* tree) {
    *tree = {};
    ++changes;
    ForgetMissing();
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

// The first count components joined, and where each ends in the text.
struct Way {
    std::string joined;
    std::vector<std::size_t> ends;  // ends[i]: the length of components 0..i joined
};

Way WayTo(const std::vector<std::string>& components, std::size_t count) {
    Way way;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) way.joined += '/';
        way.joined += components[i];
        way.ends.push_back(way.joined.size());
    }
    return way;
}

bool UnderMissing(const OpenTree* tree, std::string_view path) {
    return missingIn == tree && path.starts_with(missingPath) &&
           (path.size() == missingPath.size() || path[missingPath.size()] == '/');
}

// The directory kept at path, or null; counted as used.
DirectoryHold KeptAt(OpenTree* tree, std::string_view path) {
    for (KeptDirectory& kept : tree->kept) {
        if (kept.path != path) continue;
        kept.used = ++tree->uses;
        return kept.dir;
    }
    return nullptr;
}

// Keeps dir open at path, in place of the least recently used one when
// there are as many as are kept, which goes to *out to be closed outside
// the lock.
void Keep(OpenTree* tree, std::string_view path, const DirectoryHold& dir, std::vector<DirectoryHold>* out) {
    for (const KeptDirectory& kept : tree->kept)
        if (kept.path == path) return;  // kept meanwhile by a lookup on another thread
    KeptDirectory entry = {std::string(path), dir, ++tree->uses};
    if (tree->kept.size() < kKeptPerTree) {
        tree->kept.push_back(std::move(entry));
        return;
    }
    KeptDirectory* oldest = &tree->kept[0];
    for (KeptDirectory& kept : tree->kept)
        if (kept.used < oldest->used) oldest = &kept;
    out->push_back(std::move(oldest->dir));
    *oldest = std::move(entry);
}

// The deepest directory kept on the way, and how many components lead to
// it (*depth); the root when none is.
DirectoryHold DeepestKept(OpenTree* tree, const Way& way, std::size_t* depth) {
    for (std::size_t n = way.ends.size(); n > 0; --n) {
        DirectoryHold kept = KeptAt(tree, std::string_view(way.joined).substr(0, way.ends[n - 1]));
        if (kept == nullptr) continue;
        *depth = n;
        return kept;
    }
    *depth = 0;
    return tree->rootDir;
}

// What a lookup that began at the count of changes began opened (the
// components from from on, each in *opened) and, where it stopped at a
// missing directory, that one: kept for the lookups that follow, unless
// the trees changed meanwhile.  Called with treesLock held.
void Remember(OpenTree* tree, const Way& way, std::size_t from, const std::vector<DirectoryHold>& opened,
              bool missing, std::uint64_t began, std::vector<DirectoryHold>* closing) {
    if (began != changes) return;
    const std::string_view path(way.joined);
    if (!opened.empty()) ForgetMissing();
    for (std::size_t i = 0; i < opened.size(); ++i) Keep(tree, path.substr(0, way.ends[from + i]), opened[i], closing);
    if (!missing) return;
    missingIn = tree;
    missingPath = path.substr(0, way.ends[from + opened.size()]);
}

// The directory of the first count components: the deepest one kept on
// the way, then each name below it opened from its parent's handle; null,
// errno set (ELOOP for a link), when one cannot be opened as a directory.
// Called with treesLock held by lock; returns with it released.
DirectoryHold DirectoryIn(OpenTree* tree, const std::vector<std::string>& components, std::size_t count,
                          std::unique_lock<std::mutex>* lock) {
    const Way way = WayTo(components, count);
    bool refused = false;
    for (std::size_t i = 0; i < count; ++i) refused = refused || components[i] == "..";
    if (refused || (count > 0 && UnderMissing(tree, way.joined))) {
        lock->unlock();
        errno = refused ? EACCES : ENOENT;  // never above the root
        return nullptr;
    }
    std::size_t from = 0;
    DirectoryHold dir = DeepestKept(tree, way, &from);
    const std::uint64_t began = changes;
    lock->unlock();
    if (from == count) return dir;
    std::vector<DirectoryHold> opened;
    int fd = 0;
    for (std::size_t i = from; i < count && fd >= 0; ++i) {
        fd = sys.openat(dir->fd, components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd >= 0) opened.push_back(dir = Hold(fd));
    }
    const int err = errno;
    std::vector<DirectoryHold> closing;
    lock->lock();
    Remember(tree, way, from, opened, fd < 0 && err == ENOENT, began, &closing);
    lock->unlock();
    closing.clear();
    opened.clear();
    errno = err;
    return fd < 0 ? nullptr : dir;
}

}  // namespace

OpenDirectory::~OpenDirectory() { sys.close(fd); }

bool Locate(const std::string& host, Located* at) {
    const std::size_t slash = host.rfind('/');
    const bool plain = slash != std::string::npos && slash > 0 && PlainName(std::string_view(host).substr(slash + 1));
    const std::string_view dirPath = plain ? std::string_view(host).substr(0, slash) : std::string_view();
    if (plain) {
        if (DirectoryHold dir = FoundAgain(dirPath)) {
            *at = {dir->fd, host.substr(slash + 1), dir};
            return true;
        }
    }
    const std::uint64_t began = changes;
    std::vector<std::string> below;
    std::unique_lock<std::mutex> lock(treesLock);
    OpenTree* tree = TreeOf(host, &below);
    if (tree == nullptr || below.empty()) {
        *at = {AT_FDCWD, host, nullptr};
        return true;
    }
    DirectoryHold dir = DirectoryIn(tree, below, below.size() - 1, &lock);
    if (dir == nullptr) return false;
    if (plain) NoteFound(dirPath, dir, began);
    *at = {dir->fd, below.back(), dir};
    return true;
}

DirectoryHold HoldDirectoryAt(const std::string& host) {
    if (DirectoryHold dir = FoundAgain(host)) return dir;
    const std::uint64_t began = changes;
    std::vector<std::string> below;
    std::unique_lock<std::mutex> lock(treesLock);
    OpenTree* tree = TreeOf(host, &below);
    if (tree != nullptr) {
        DirectoryHold dir = DirectoryIn(tree, below, below.size(), &lock);
        NoteFound(host, dir, began);
        return dir;
    }
    lock.unlock();
    int fd = sys.openat(AT_FDCWD, host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    return fd < 0 ? nullptr : Hold(fd);
}

// Opened anew rather than duplicated: a listing read through it moves its
// own position, never that of the directory kept open, which the next
// listing of it would otherwise find at its end.
int ReopenDirectory(int dir) { return sys.openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); }

int OpenDirectoryAt(const std::string& host) {
    DirectoryHold dir = HoldDirectoryAt(host);
    return dir == nullptr ? -1 : ReopenDirectory(dir->fd);
}

int OpenDirectoryToList(const std::string& host, DirectoryHold* kept) {
    DirectoryHold dir = HoldDirectoryAt(host);
    if (dir == nullptr) return -1;
    if (!dir->unread.exchange(false)) return ReopenDirectory(dir->fd);
    *kept = std::move(dir);
    return (*kept)->fd;
}

bool ReadNames(int fd, const std::function<bool(std::string_view)>& take) {
    // As the kernel lays them out: each record 8-byte aligned.
    alignas(8) char block[32768];
    for (;;) {
        ssize_t got = sys.getdents64(fd, block, sizeof block);
        if (got < 0) return false;
        if (got == 0) return true;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(block + at);
            at += entry->d_reclen;
            const std::string_view name(entry->d_name);
            if (name != "." && name != ".." && !take(name)) return true;
        }
    }
}

bool DirectoryExists(const std::string& host) {
    if (FoundAgain(host) != nullptr) return true;
    std::vector<std::string> below;
    std::unique_lock<std::mutex> lock(treesLock);
    OpenTree* tree = TreeOf(host, &below);
    if (tree != nullptr) return DirectoryIn(tree, below, below.size(), &lock) != nullptr;
    lock.unlock();
    struct stat st;
    return sys.fstatat(AT_FDCWD, host.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

void ForgetOpenDirectories() {
    std::vector<KeptDirectory> closing;
    std::lock_guard<std::mutex> lock(treesLock);
    for (OpenTree& tree : trees) {
        closing.insert(closing.end(), tree.kept.begin(), tree.kept.end());
        tree.kept.clear();
    }
    ++changes;
    ForgetMissing();
}

void ForgetMissingDirectories() {
    std::lock_guard<std::mutex> lock(treesLock);
    ++changes;
    ForgetMissing();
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
        posix::trees[i] = {host, posix::Hold(fd), {}, 0};
    }
    return kTreesOpen;
}

}  // namespace platform

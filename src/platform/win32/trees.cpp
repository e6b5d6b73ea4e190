// The run's trees on Windows.  The system's opens follow every link and
// junction on a path's way but the last name, which the back-end opens
// itself (FILE_FLAG_OPEN_REPARSE_POINT); Wine's (8.0) follow a host's
// link at the last name too.  So a directory swapped for a link while the
// run goes on, or a host's link under Wine, would lead an open outside the
// tree, and a delete through that handle would remove a file there.  Each
// root's place, its final path, is learnt here once, and a file the run
// reads or deletes by handle must be at the place its path gives below its
// root (PlaceOf).  The walk never enters an entry with the reparse-point
// attribute, which every link is listed with.  The seam sees one use for
// each root, as on POSIX.
#include <mutex>

#include "platform/win32/syscalls.h"
#include "platform/win32/win32.h"
#include "text/ascii_case.h"
#include "text/path_separator.h"

namespace platform {
namespace win32 {
namespace {

struct TreePlace {
    std::string root;    // as the run names it; empty for none
    std::wstring place;  // its final path; empty where the system cannot say
    bool foldsCase;      // names there differ in case from the spelling that reached them
};

// The source's and the destination's.  Set before any copy starts, read by
// the copies' threads too.
TreePlace places[2];
std::mutex placesLock;

TreePlace PlaceOfRoot(const char* root, bool foldsCase) {
    TreePlace tree = {root != nullptr ? root : "", {}, foldsCase};
    std::wstring wide;
    if (root == nullptr || !WidePath(root, &wide)) return tree;
    ::HANDLE dir = OpenToExamine(wide, 0);
    if (dir == INVALID_HANDLE_VALUE) return tree;
    if (!FinalPath(dir, &tree.place)) tree.place.clear();
    Sys().CloseHandle(dir);
    return tree;
}

// The length of path's part that names root (letter case and either
// separator alike), 0 when path does not lie in root.
std::size_t RootLength(const std::string& path, const std::string& root) {
    std::size_t n = root.size();
    while (n > 0 && IsPathSeparator(root[n - 1])) --n;
    if (n == 0 || path.size() < n) return 0;
    for (std::size_t i = 0; i < n; ++i) {
        const bool same = IsPathSeparator(root[i]) ? IsPathSeparator(path[i]) : ToLowerAscii(path[i]) == ToLowerAscii(root[i]);
        if (!same) return 0;
    }
    return path.size() == n || IsPathSeparator(path[n]) ? n : 0;
}

bool IsRelative(const std::string& path) {
    return !path.empty() && !IsPathSeparator(path[0]) && !(path.size() >= 2 && path[1] == ':');
}

// Path's names below its root, "\"-separated, without a leading ".".
std::string Below(std::string rest) {
    for (;;) {
        std::size_t start = 0;
        while (start < rest.size() && IsPathSeparator(rest[start])) ++start;
        rest.erase(0, start);
        if (rest != "." && rest.rfind(".\\", 0) != 0 && rest.rfind("./", 0) != 0) break;
        rest.erase(0, 1);
    }
    for (char& c : rest)
        if (c == '/') c = '\\';
    return rest;
}

// The place path has in the tree with the longest root that holds it, a
// relative path in the source's; false where none gives it one.
bool ExpectedPlace(const std::string& path, std::wstring* place, bool* foldsCase) {
    std::lock_guard<std::mutex> lock(placesLock);
    const TreePlace* tree = IsRelative(path) ? &places[0] : nullptr;
    std::size_t start = 0;
    for (const TreePlace& candidate : places) {
        const std::size_t length = RootLength(path, candidate.root);
        if (length > start) {
            tree = &candidate;
            start = length;
        }
    }
    std::wstring below;
    if (tree == nullptr || tree->place.empty() || !ToWide(Below(path.substr(start)), &below)) return false;
    *place = tree->place;
    if (!below.empty() && place->back() != L'\\') place->push_back(L'\\');
    place->append(below);
    *foldsCase = tree->foldsCase;
    return true;
}

bool SameFolded(const std::wstring& a, const std::wstring& b) {
    return Sys().CompareStringOrdinal != nullptr &&
           Sys().CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                      TRUE) == CSTR_EQUAL;
}

}  // namespace

Placement PlaceOf(::HANDLE file, const std::string& path) {
    std::wstring expected, actual;
    bool foldsCase = false;
    if (!ExpectedPlace(path, &expected, &foldsCase)) return kInPlace;
    if (!FinalPath(file, &actual)) return kPlaceUnknown;
    if (foldsCase ? SameFolded(actual, expected) : actual == expected) return kInPlace;
    Sys().SetLastError(ERROR_FILE_INVALID);
    return kElsewhere;
}

}  // namespace win32

// The source's names below its root are the listing's own, spelt as its
// directories spell them; the destination's come from the source and
// find names that differ in case (NamesFoldCase).
TreesOpened OpenTrees(const char* sourceRoot, const char* destRoot) {
    if (sourceRoot != nullptr && Faulted("OpenTrees")) return kSourceTreeUnopened;
    if (destRoot != nullptr && Faulted("OpenTrees")) return kDestinationTreeUnopened;
    win32::TreePlace source = win32::PlaceOfRoot(sourceRoot, false);
    win32::TreePlace dest = win32::PlaceOfRoot(destRoot, true);
    std::lock_guard<std::mutex> lock(win32::placesLock);
    win32::places[0] = std::move(source);
    win32::places[1] = std::move(dest);
    return kTreesOpen;
}

}  // namespace platform

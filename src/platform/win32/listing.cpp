// Directory listing: the system's own wide search, its record copied field
// by field into ours, the names in UTF-8 (our record has the room for the
// UTF-8 of any name the wide record holds).  A name with no UTF-8 form (an
// unpaired surrogate, which NTFS allows) is passed over with a line naming
// it as well as it can be shown: listed with a replacement character it
// would name another file.  A link is listed as a system file, which the
// run skips.  The seam covers FindFirstFileA by its own name, and the
// system's listing calls in the table.
#include <cstring>
#include <map>
#include <string>

#include "platform/win32/syscalls.h"
#include "platform/win32/win32.h"

namespace platform {
namespace {

constexpr std::size_t Units(std::size_t bytes) { return bytes / sizeof(wchar_t); }
static_assert(sizeof(WIN32_FIND_DATAA::cFileName) >= PathBufferBytes(Units(sizeof(::WIN32_FIND_DATAW::cFileName))));
static_assert(sizeof(WIN32_FIND_DATAA::cAlternateFileName) >=
              PathBufferBytes(Units(sizeof(::WIN32_FIND_DATAW::cAlternateFileName))));

// The directory of each open listing, as the search spec names it, for
// the line about a name that cannot be listed.
std::map<HANDLE, std::string> listedDirectories;

// "sub\" of ".\sub\*.*", "" of "*.*".
std::string DirectoryOf(const char* spec) {
    std::string directory(spec);
    const std::size_t slash = directory.find_last_of('\\');
    directory.resize(slash == std::string::npos ? 0 : slash + 1);
    if (directory.rfind(".\\", 0) == 0) directory.erase(0, 2);
    return directory;
}

void RefuseName(HANDLE listing, const ::WIN32_FIND_DATAW& real) {
    // Shown with the replacement character, which only this line carries.
    char shown[PathBufferBytes(MAX_PATH)] = {};
    win32::Sys().WideCharToMultiByte(CP_UTF8, 0, real.cFileName, -1, shown, sizeof shown - 1, nullptr, nullptr);
    Print("Path %s%s is not valid Unicode!! ***********SKIPPING!!\n", listedDirectories[listing].c_str(), shown);
}

// True when the record now holds the entry.
bool CopyRecord(const ::WIN32_FIND_DATAW& real, WIN32_FIND_DATAA* record) {
    std::string name, alternate;
    if (!win32::ToUtf8(real.cFileName, &name)) return false;
    if (!win32::ToUtf8(real.cAlternateFileName, &alternate)) alternate.clear();  // the long name serves
    win32::CopyAttributesTimesAndSize(real, record);
    record->dwReserved0 = real.dwReserved0;
    record->dwReserved1 = real.dwReserved1;
    std::memcpy(record->cFileName, name.c_str(), name.size() + 1);
    std::memcpy(record->cAlternateFileName, alternate.c_str(), alternate.size() + 1);
    return true;
}

// Whether the entry is a link.  Windows lists every link (a symbolic
// link, a junction, a mount point) with the reparse-point attribute and a
// tag that names it a surrogate for another name; other reparse points (a
// cloud, deduplicated or compressed file) are the file itself.  Wine (8.0)
// lists a host's link to a directory with the attribute and no tag, but a
// host's link to a file as the file it points to, and a dangling one not
// at all.  So under Wine an entry listed as a file is opened, and is a
// link where the open file lies elsewhere than at its name.  One that
// cannot be opened or placed is left as listed: its copy says why it
// cannot be read.
bool IsLink(HANDLE listing, const ::WIN32_FIND_DATAW& real, const char* name) {
    if ((real.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return real.dwReserved0 == 0 || IsReparseTagNameSurrogate(real.dwReserved0);
    if ((real.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !win32::UnderWine()) return false;
    // Below the current directory, as the walk lists it: "z:" is a name.
    const std::string path = ".\\" + listedDirectories[listing] + name;
    std::wstring wide;
    if (!win32::WidePath(path, &wide)) return false;
    ::HANDLE file = win32::OpenToExamine(wide, FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool elsewhere = win32::PlaceOf(file, path) == win32::kElsewhere;
    win32::Sys().CloseHandle(file);
    return elsewhere;
}

// A link is listed as a system file, as POSIX lists what is neither a
// file, a directory nor a link it can move: the run skips it with the
// system file's line, never reads, follows or deletes it, and the walk
// never enters it.  Like every entry but a file it has no size.
void ListAsSystemFile(WIN32_FIND_DATAA* record) {
    record->dwFileAttributes = (record->dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY)) |
                               FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_SYSTEM;
    record->nFileSizeHigh = 0;
    record->nFileSizeLow = 0;
}

// The listing's entries from the one in real on, up to one that can be
// listed; false when there is none left.
bool NextListable(HANDLE listing, ::WIN32_FIND_DATAW* real, WIN32_FIND_DATAA* record) {
    for (;;) {
        if (CopyRecord(*real, record)) {
            if (IsLink(listing, *real, record->cFileName)) ListAsSystemFile(record);
            return true;
        }
        RefuseName(listing, *real);
        if (!win32::Sys().FindNextFileW(listing, real)) return false;
    }
}

}  // namespace

HANDLE FindFirstFileA(const char* search, WIN32_FIND_DATAA* record) {
    std::wstring wide;
    if (Faulted("FindFirstFileA") || !win32::ToWide(search, &wide)) return INVALID_HANDLE_VALUE;
    ::WIN32_FIND_DATAW real;
    HANDLE listing = win32::Sys().FindFirstFileW(wide.c_str(), &real);
    if (listing == INVALID_HANDLE_VALUE) return listing;
    listedDirectories[listing] = DirectoryOf(search);
    if (NextListable(listing, &real, record)) return listing;
    // Nothing left that can be listed is an empty listing.
    FindClose(listing);
    win32::Sys().SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

BOOL FindNextFileA(HANDLE listing, WIN32_FIND_DATAA* record) {
    ::WIN32_FIND_DATAW real;
    if (!win32::Sys().FindNextFileW(listing, &real)) return 0;
    return NextListable(listing, &real, record);
}

BOOL FindClose(HANDLE listing) {
    listedDirectories.erase(listing);
    return win32::Sys().FindClose(listing);
}

}  // namespace platform

// How a directory spells the names in it, and whether another spelling of
// a name reaches the same entry.  Windows matches names whatever their
// case.  So does Wine over the host's directories, which may hold two
// names that differ in case only: there the host's own match, reached
// through Wine's "\\?\unix\" paths, tells.
#include "platform/win32/syscalls.h"
#include "platform/win32/win32.h"

namespace platform {
namespace {

using win32::Sys;

// Under Wine: spelling's last name in the host's directory of path, as
// the host looks it up.
bool HostSpelling(const std::wstring& path, const std::string& spelling, std::wstring* spelled) {
    char* found = Sys().wine_get_unix_file_name(path.c_str());
    if (found == nullptr) return false;
    const std::string host(found);
    Sys().HeapFree(Sys().GetProcessHeap(), 0, found);
    const std::size_t slash = host.find_last_of('/');
    if (slash == std::string::npos) return false;
    std::string joined = "\\\\?\\unix" + host.substr(0, slash + 1) + spelling.substr(spelling.find_last_of("\\/") + 1);
    for (char& c : joined)
        if (c == '/') c = '\\';
    return win32::ToWide(joined, spelled);
}

}  // namespace

int SpellingReaches(const char* path, const char* spelling) {
    std::wstring wide, other;
    FileIdentity entry, reached;
    if (!win32::WidePath(path, &wide) || !win32::IdentifyOpened(wide, FILE_FLAG_OPEN_REPARSE_POINT, &entry)) return -1;
    const bool spelled = win32::UnderWine() ? HostSpelling(wide, spelling, &other) : win32::WidePath(spelling, &other);
    if (!spelled) return -1;
    return win32::IdentifyOpened(other, FILE_FLAG_OPEN_REPARSE_POINT, &reached) && SameIdentity(entry, reached) ? 1 : 0;
}

bool ListNames(const char* directory, std::vector<std::string>* names) {
    std::string pattern(directory);
    if (pattern.empty() || pattern.back() != '\\') pattern.push_back('\\');
    pattern.push_back('*');
    std::wstring wide;
    if (!win32::WidePath(pattern, &wide)) return false;
    ::WIN32_FIND_DATAW entry;
    ::HANDLE listing = Sys().FindFirstFileW(wide.c_str(), &entry);
    if (listing == INVALID_HANDLE_VALUE) return false;
    do {
        std::string name;
        const std::wstring_view listed(entry.cFileName);
        if (listed != L"." && listed != L".." && win32::ToUtf8(listed, &name)) names->push_back(std::move(name));
    } while (Sys().FindNextFileW(listing, &entry));
    const bool whole = Sys().GetLastError() == ERROR_NO_MORE_FILES;
    Sys().FindClose(listing);
    return whole;
}

}  // namespace platform

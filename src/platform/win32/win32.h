// Shared by the files of the Win32 back-end only.
//
// win32_calls.h declares the Win32 types and constants under their own
// names, and <windows.h> defines many of those names as macros
// (ERROR_SUCCESS, FILE_ATTRIBUTE_*, INVALID_HANDLE_VALUE), so platform.h,
// which includes it, must be read first; the real types are then named
// with a leading "::", and the real calls are made through the table in
// syscalls.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/fault.h"
#include "platform/platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace platform::win32 {

FILETIME FromRealTime(const ::FILETIME& time);
::FILETIME ToRealTime(const FILETIME& time);

// The attributes, times and size of one of the system's records (listing,
// attribute query, handle information) into one of ours.
template <typename Real, typename Ours>
void CopyAttributesTimesAndSize(const Real& real, Ours* out) {
    out->dwFileAttributes = real.dwFileAttributes;
    out->ftCreationTime = FromRealTime(real.ftCreationTime);
    out->ftLastAccessTime = FromRealTime(real.ftLastAccessTime);
    out->ftLastWriteTime = FromRealTime(real.ftLastWriteTime);
    out->nFileSizeHigh = real.nFileSizeHigh;
    out->nFileSizeLow = real.nFileSizeLow;
}

// The logic's texts are UTF-8 and the system's UTF-16; the back-end
// converts at its calls.  A text that is not valid in its own form (an
// unpaired surrogate, which NTFS names may hold) is refused with
// ERROR_NO_UNICODE_TRANSLATION: with a replacement character it would
// name another file.
bool ToWide(std::string_view text, std::wstring* wide);
bool ToUtf8(std::wstring_view wide, std::string* text);

// A path for the calls the back-end makes of its own accord (the held
// copies' files, the opens that examine a file): in the long form ("\\?\"
// and absolute) when it is too long for the path limit, as a temporary
// name beside a destination may be.  The calls named after the system's
// (FindFirstFileA, CreateDirectoryA, ...) take the path as it is, so the
// system's own limits hold for them as they did for its "A" calls.
bool WidePath(const std::string& path, std::wstring* wide);

// Asks for a text of the system into room for MAX_PATH units, and again
// once with the room the answer says it needs; the text's length, or 0
// when the call fails or the text grew again meanwhile (122).
::DWORD AskForText(std::wstring* text, const std::function<::DWORD(wchar_t* room, ::DWORD size)>& ask);

// Sets the console, where there is one, to show UTF-8, and puts its own
// code page back when the process ends: the code page is the console's,
// shared with the shell that started the program.  Output to a pipe or a
// file is the UTF-8 bytes as they are.
void UseUtf8Console();

// Whether the file found at path bears the whole of path's last name.
// Wine (8.0) keeps no more than 255 bytes of a host name: a longer name
// that is not there is found under its first 255 bytes (another file),
// and a file renamed to it gets only those.  So a name longer than that is
// looked for by listing, which matches names whole, and must come back as
// long as it was asked for; on Windows it always does.
bool NameStandsWhole(const std::string& path);

// An existing file or directory, opened only to be examined; a link is
// opened itself with FILE_FLAG_OPEN_REPARSE_POINT in flags.
::HANDLE OpenToExamine(const std::wstring& path, ::DWORD flags);
// Where the system itself puts an open file ("\\?\C:\dir\name"), every
// link and junction on its way resolved; false where it cannot say.
bool FinalPath(::HANDLE file, std::wstring* path);
// Whether an open file is the one at path, reached through no link: its
// final path is the place path has in the run's trees, the final path of
// the tree's root (learnt by OpenTrees) with path's names below the root
// (a relative path lies below the source root, the current directory).
// Wine's opens follow a host's link even at the last name, and a handle
// opened on a link's name is the file it points to: that file lies
// elsewhere.  Where neither tree holds path, or the system could not say
// where its root is, nothing more can be known than the open itself
// tells, and the file is taken as in place.
enum Placement {
    kInPlace = 0,
    kElsewhere = 1,     // last error 1006
    kPlaceUnknown = 2,  // the system cannot say where the file is; its error set
};
Placement PlaceOf(::HANDLE file, const std::string& path);
// Marks an open file for delete: it goes when the handle closes.  A
// system that cannot be asked so (before Vista) deletes it by path once
// the handle is closed (and *file is INVALID_HANDLE_VALUE).
bool MarkForDelete(::HANDLE* file, const std::wstring& path);
// The handle information of an open file, and who it is.
bool ReadIdentity(::HANDLE file, ::BY_HANDLE_FILE_INFORMATION* info, FileIdentity* identity);
// Who the file at path is, opened only to be examined with flags.
bool IdentifyOpened(const std::wstring& path, ::DWORD flags, FileIdentity* identity);
// Closes a handle without touching the last error.
void CloseKeepingError(::HANDLE file);

}  // namespace platform::win32

// Shared by the files of the POSIX back-end only.
#pragma once

#include <string>

#include "platform/platform.h"

struct timespec;

namespace platform::posix {

// The one place where errno becomes a Win32 error code.  hostPath, when
// given, tells "file not found" (2) from "path not found" (3) for ENOENT.
void SetErrorFromErrno(int err, const std::string& hostPath = std::string());

// A drive path, rooted path or relative path as a host path; false, with
// the last error set, when the drive is not mapped or the path is not one
// this back-end can name.
bool ToHostPath(const char* path, std::string* host);

// An absolute host path as a drive path; false when no drive covers it.
bool ToDrivePath(const std::string& host, std::string* drive);

// The listing record of one host path, name being its last component;
// false, errno set, when there is nothing there.
bool FillRecordFor(const std::string& host, const std::string& name, WIN32_FIND_DATAA* record);
// The same for the entry name of the open directory "directory".
bool FillRecordAt(int directory, const std::string& name, WIN32_FIND_DATAA* record);

FILETIME FileTimeFromTimespec(long long seconds, long nanoseconds);

// True, with the last error set, when the test seam fails this call now.
bool Faulted(const char* call);

// Waits until every deleted file handed to the helper threads is closed,
// its space free again; true when there was any to wait for.
bool FinishReleases();
// Removes the temporary files of copies still held at exit: their sources
// were never deleted, so nothing is lost with them.
void DiscardHeld();
// Puts the terminal back as it was before the first key was read.
void RestoreConsole();

}  // namespace platform::posix

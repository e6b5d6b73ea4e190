// A platform layer for fuzzing the run's checks without a disk: there is
// one drive, c:, with an empty current directory c:\fuzz in which every
// directory exists or can be created and no listing finds anything; input
// has ended; output is formatted (so bad format arguments still show) and
// thrown away; an exit is thrown as FakeExit.  The file times come from the
// POSIX back-end, which needs no disk for them.
#include "fake_platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "text/ascii_case.h"

namespace platform {
namespace {

constexpr char kCurrentDirectory[] = "c:\\fuzz";

DWORD lastError = ERROR_SUCCESS;

bool OnDriveC(const char* path) { return (path[0] == 'c' || path[0] == 'C') && path[1] == ':' && path[2] == '\\'; }

}  // namespace

HANDLE FindFirstFileA(const char*, WIN32_FIND_DATAA*) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

BOOL FindNextFileA(HANDLE, WIN32_FIND_DATAA*) {
    SetLastError(ERROR_NO_MORE_FILES);
    return 0;
}

BOOL FindClose(HANDLE) { return 1; }

DWORD GetCurrentDirectoryA(DWORD length, char* buffer) {
    constexpr DWORD size = sizeof kCurrentDirectory;
    if (length < size) return size;
    std::memcpy(buffer, kCurrentDirectory, size);
    return size - 1;
}

BOOL SetCurrentDirectoryA(const char* path) {
    if (OnDriveC(path)) return 1;
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
}

BOOL ReachDirectory(const char* path) { return SetCurrentDirectoryA(path); }

BOOL CreateDirectoryA(const char*, void*) { return 1; }
BOOL CreateDirectoryExA(const char*, const char*, void*) { return 1; }
BOOL RemoveDirectoryA(const char*) { return 1; }

// No file exists, so every call on one fails as on a missing file.
BOOL CopyToHeld(const char*, BOOL, HeldCopy*) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
}

BOOL LinkToHeld(const char*, BOOL, const HeldCopy&, HeldCopy*) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
}

BOOL SetCopyAttributes(HeldCopy*, DWORD) { return 1; }

BOOL PublishCopies(HeldCopy*, std::size_t, bool, bool) { return 1; }

void DiscardCopy(HeldCopy*) {}

std::size_t MaxHeldCopies() { return 1024; }
// The pool's work is done at once, on the calling thread.
bool OneAtATime() { return true; }
void RunOnPool(std::function<void()> task) { task(); }
void RunSpread(unsigned helpers, const std::function<void(unsigned)>& part) {
    for (unsigned i = 0; i <= helpers; ++i) part(i);
}
bool OnProgramThread() { return true; }
unsigned CopyThreads() { return 1; }
void CountWait(Wait) {}

BOOL SetFileAttributesA(const char*, DWORD) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
}

BOOL DeleteCopiedSource(const char*, const HeldCopy&, DWORD, DWORD, const FILETIME&, std::string*) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
}

int SameLinkTarget(const char*, const char*) { return -1; }

BOOL SourceDeletable(const char*) { return 1; }

std::string HostPath(const char* path) { return path; }

BOOL GetPathAttributes(const char*, WIN32_FILE_ATTRIBUTE_DATA*, FileIdentity*) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
}

int SameFile(const char*, const WIN32_FIND_DATAA*, const char*, const FileIdentity&) { return 0; }

// Names fold on the one drive, so a directory's key is its folded path.
bool GetLocationKey(const char* path, std::string* key) {
    if (!OnDriveC(path)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    *key = path;
    LowerAscii(*key);
    return true;
}

bool NamesFoldCase(const char*, bool) { return true; }
int CanHoldNames(const char*, std::size_t, bool) { return 1; }
int SpellingReaches(const char*, const char*) { return -1; }
bool ListNames(const char*, std::vector<std::string>*) { return false; }
int CanHoldLinks(const char*, bool) { return 1; }
bool NamesRewrittenInPlace(const char*) { return false; }
bool TakeNotice(std::string*) { return false; }
int CompareDataWhereTimesNotKept(const char*, const char*, bool, bool) { return -1; }

void CatchStopSignals(const char*, bool (*)(std::string*)) {}

TreesOpened OpenTrees(const char*, const char*) { return kTreesOpen; }

int StopSignal() { return 0; }

DWORD GetLastError() { return lastError; }

void SetLastError(DWORD code) { lastError = code; }

SavedError SaveLastError() { return {lastError, 0}; }

void RestoreLastError(const SavedError& error) { lastError = error.code; }

bool FormatErrorMessage(DWORD, std::string* text) {
    *text = "Fake message text.";
    return true;
}

bool KeyWaiting() { return true; }

int ReadKey(bool) { return -1; }

void Sleep(DWORD) {}

void Print(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
}

void FlushOutput() {}

void FlushOutputWhenDue() {}
void ShowCopyProgress() {}

void ExitProcess(int status) { throw FakeExit{status}; }

}  // namespace platform

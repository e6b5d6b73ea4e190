// Held copies: a copy is written into a temporary file of its own beside
// its destination, and named only by PublishCopies, so that no failure
// and no killed process ever leaves a partial file under the destination's
// name or a damaged existing one there.
//
// 1. The temporary name is of the program's form (temporary_name.h), its
//    random parts from the system's generator, created exclusively (a name
//    that exists is never used).  The run keeps the file open without
//    FILE_SHARE_DELETE until it is named, so no other process can remove
//    or rename it meanwhile; other runs take that refusal as the sign of a
//    live run's file.
// 2. The source is read through one handle that also tells who it is and
//    its change time, so what the copy records is the file its data came
//    from.
// 3. The first copy of a run into a directory removes the temporary files
//    there that killed runs left: those that can be opened for delete,
//    which a live run's cannot; its own it never touches.
// 4. The run's temporary files not yet named or removed are recorded by
//    their handles, with the attributes each is to have; a run that ends
//    before it finishes a copy (a question answered with a stop, a stop
//    during a wait for a key) removes them on its way out.  A copy becomes
//    read-only only just before its rename: a read-only file cannot be
//    removed without a change of its attributes first, which can fail too.
// 5. PublishCopies flushes every copy first when asked to be durable (on
//    the pool's helpers, all of the batch's flushes waited for at once),
//    then names each with a write-through rename: without replace where the
//    comparison saw no destination, so that one that appeared since stays;
//    else over the file seen only, checked just before the rename.
//    Windows has no rename that replaces only a given file, so a file put
//    at the destination between that check and the rename is replaced: the
//    window is the time of one rename call.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/common/clock_grain.h"
#include "platform/common/output.h"
#include "platform/common/temporary_name.h"
#include "platform/win32/syscalls.h"
#include "platform/win32/win32.h"
#include "text/ascii_case.h"

namespace platform {
namespace {

using win32::Sys;

constexpr std::size_t kHeldCopies = 1024;        // open handles are cheap; the batch sets the pace
constexpr int kTemporaryNameTries = 16;          // a taken random name is all but impossible
constexpr ::DWORD kCopyBlock = 1 << 20;          // bytes read and written at a time
constexpr ::DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                        FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_OFFLINE |
                                        FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The destination directories whose leftovers were removed, case folded.
std::set<std::string> sweptDirectories;
// Copies are made on several threads: the records of steps 3 and 4 are
// kept under one lock.
std::mutex heldLock;

::HANDLE HandleOf(const HeldCopy& copy) { return reinterpret_cast<::HANDLE>(copy.file); }

struct LiveCopy {
    std::string temp;     // its temporary name
    ::DWORD attributes;   // the attributes it is to have once named
};

// Step 4, by open handle.
std::map<std::intptr_t, LiveCopy>& Live() {
    static std::map<std::intptr_t, LiveCopy> live;
    return live;
}

// The delete needs the file closed (file is -1 once a failed rename has
// closed it).  Only a copy whose rename failed can be read-only.
void RemoveTemporary(std::intptr_t file, const std::string& temp) {
    if (file != -1) {
        std::lock_guard<std::mutex> lock(heldLock);
        Live().erase(file);
        Sys().CloseHandle(reinterpret_cast<::HANDLE>(file));
    }
    std::wstring wide;
    if (!win32::WidePath(temp, &wide)) return;
    if (Sys().DeleteFileW(wide.c_str()) || Sys().GetLastError() != ERROR_ACCESS_DENIED) return;
    Sys().SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
    Sys().DeleteFileW(wide.c_str());
}

void RemoveLiveAtExit() {
    std::map<std::intptr_t, LiveCopy> live;
    {
        std::lock_guard<std::mutex> lock(heldLock);
        live.swap(Live());
    }
    for (const auto& [file, copy] : live) RemoveTemporary(file, copy.temp);
}

// The record is made before the exit handler is registered, so that it
// is still there when the handler runs.
void NoteLive(const HeldCopy& copy) {
    static const bool registered = (Live(), std::atexit(RemoveLiveAtExit) == 0);
    (void)registered;
    std::lock_guard<std::mutex> lock(heldLock);
    Live()[copy.file] = {copy.temp, FILE_ATTRIBUTE_NORMAL};
}

// The attributes of a held copy, all but read-only for now.
bool SetHeldAttributes(const HeldCopy& copy, ::DWORD attributes) {
    {
        std::lock_guard<std::mutex> lock(heldLock);
        auto live = Live().find(copy.file);
        if (live != Live().end()) live->second.attributes = attributes;
    }
    const ::DWORD now = attributes & ~static_cast<::DWORD>(FILE_ATTRIBUTE_READONLY);
    std::wstring wide;
    return win32::WidePath(copy.temp, &wide) &&
           Sys().SetFileAttributesW(wide.c_str(), now != 0 ? now : FILE_ATTRIBUTE_NORMAL) != 0;
}

bool IsSeparator(char c) { return c == '\\' || c == '/' || c == ':'; }

// Where the destination's directory ends: the temporary file goes there so
// that the rename stays within one directory.
std::string DirectoryPrefix(const std::string& path) {
    std::size_t end = path.size();
    while (end > 0 && !IsSeparator(path[end - 1])) --end;
    return path.substr(0, end);
}

bool DrawRandom(void* buffer, std::size_t size) {
    // The generator sets no last error of its own.
    Sys().SetLastError(ERROR_GEN_FAILURE);
    return Sys().RtlGenRandom(buffer, static_cast<ULONG>(size)) != 0;
}

// A leftover is opened for delete, sharing nothing, first: that fails
// while a live run holds it, and while this handle is open the file can be
// made writable without touching anyone else's.  It goes through that
// handle, and only where the handle is the file at its name: under Wine a
// host's link listed under such a name opens the file it points to.
void RemoveLeftover(const std::string& path, ::DWORD attributes) {
    std::wstring wide;
    if (!win32::WidePath(path, &wide)) return;
    ::HANDLE file =
        Sys().CreateFileW(wide.c_str(), DELETE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    if (win32::PlaceOf(file, path) == win32::kInPlace) {
        if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) Sys().SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
        win32::MarkForDelete(&file, wide);
    }
    if (file != INVALID_HANDLE_VALUE) Sys().CloseHandle(file);
}

// Step 3, once per directory; a directory not there yet is looked at again
// on its next copy.
void RemoveLeftovers(const std::string& directory) {
    std::lock_guard<std::mutex> lock(heldLock);
    std::string key = directory;
    LowerAscii(key);
    if (sweptDirectories.count(key) != 0) return;
    std::wstring spec;
    if (!win32::WidePath(directory + TemporaryNamePattern(kTemporaryCopy), &spec)) return;
    ::WIN32_FIND_DATAW entry;
    ::HANDLE listing = Sys().FindFirstFileW(spec.c_str(), &entry);
    if (listing == INVALID_HANDLE_VALUE) {
        if (Sys().GetLastError() != ERROR_PATH_NOT_FOUND) sweptDirectories.insert(key);
        return;
    }
    sweptDirectories.insert(key);
    do {
        if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
        // Every character of a temporary name is ASCII.
        char name[64] = {};
        std::size_t i = 0;
        for (; entry.cFileName[i] != L'\0' && entry.cFileName[i] < 0x80 && i + 1 < sizeof name; ++i)
            name[i] = static_cast<char>(entry.cFileName[i]);
        TemporaryKind kind;
        std::string run;
        if (entry.cFileName[i] == L'\0' && ReadTemporaryName(name, &kind, &run) && kind == kTemporaryCopy &&
            run != OwnRunTag())
            RemoveLeftover(directory + name, entry.dwFileAttributes);
    } while (Sys().FindNextFileW(listing, &entry));
    Sys().FindClose(listing);
}

// Windows refuses to replace a read-only file or a directory (Wine's
// rename replaces a read-only file, hence the look first), and with
// failIfExists the look spares copying data that could not be put in place.
bool DestinationRefuses(const std::string& dest, BOOL failIfExists) {
    std::wstring wide;
    if (!win32::WidePath(dest, &wide)) return true;
    ::WIN32_FILE_ATTRIBUTE_DATA data;
    if (!Sys().GetFileAttributesExW(wide.c_str(), ::GetFileExInfoStandard, &data) || !win32::NameStandsWhole(dest))
        return false;
    if (failIfExists) {
        Sys().SetLastError(ERROR_FILE_EXISTS);
        return true;
    }
    if ((data.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        Sys().SetLastError(ERROR_ACCESS_DENIED);
        return true;
    }
    return false;
}

// Step 2: the source, not following a link, kept from being renamed or
// deleted while it is read; one that the open reached through a link (a
// host's under Wine) lies elsewhere and is not read.
::HANDLE OpenSource(const char* existing, HeldCopy* copy, ::BY_HANDLE_FILE_INFORMATION* info) {
    std::wstring wide;
    if (!win32::WidePath(existing, &wide)) return INVALID_HANDLE_VALUE;
    ::HANDLE source = Sys().CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN,
                                        nullptr);
    if (source == INVALID_HANDLE_VALUE) return source;
    if (win32::PlaceOf(source, existing) == win32::kInPlace && win32::ReadIdentity(source, info, &copy->source)) {
        ::FILETIME now;
        Sys().GetSystemTimeAsFileTime(&now);
        const FILETIME written = {info->ftLastWriteTime.dwLowDateTime, info->ftLastWriteTime.dwHighDateTime};
        copy->recent = WithinClockGrain(written, copy->source.changeTime, {now.dwLowDateTime, now.dwHighDateTime});
        return source;
    }
    win32::CloseKeepingError(source);
    return INVALID_HANDLE_VALUE;
}

// Step 1: a new file under a new random name, hidden while it fills.
bool CreateTemporary(const std::string& dest, HeldCopy* copy) {
    const std::string directory = DirectoryPrefix(dest);
    for (int tries = 0; tries < kTemporaryNameTries; ++tries) {
        std::string name;
        std::wstring wide;
        if (!NewTemporaryName(kTemporaryCopy, DrawRandom, &name) || !win32::WidePath(directory + name, &wide)) return false;
        ::HANDLE file = Sys().CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                          CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            copy->temp = directory + name;
            copy->file = reinterpret_cast<std::intptr_t>(file);
            NoteLive(*copy);
            return true;
        }
        const ::DWORD error = Sys().GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
    }
    // Not 80: the destination itself may well be free.
    Sys().SetLastError(ERROR_ALREADY_EXISTS);
    return false;
}

bool WriteAll(::HANDLE file, const char* data, ::DWORD length) {
    while (length > 0) {
        ::DWORD written = 0;
        if (!Sys().WriteFile(file, data, length, &written, nullptr)) return false;
        if (written == 0) {
            // A write that makes no progress would never end.
            Sys().SetLastError(ERROR_DISK_FULL);
            return false;
        }
        data += written;
        length -= written;
    }
    return true;
}

// All of the source's data, which must come to the size it had when
// opened: less means it was cut meanwhile, and the copy would be short.
bool CopyData(::HANDLE source, ::HANDLE temp, const ::BY_HANDLE_FILE_INFORMATION& info) {
    // One buffer for the run: clearing a new one for each file would cost
    // more than copying a small file.
    // One per thread: copies are made on several at once.
    static thread_local std::string buffer(kCopyBlock, '\0');
    std::uint64_t total = 0;
    const std::uint64_t size = JoinHalves(info.nFileSizeHigh, info.nFileSizeLow);
    BeginCopyProgress(size);
    StallCopyForTest([] { AddCopyProgress(0); });
    bool read = true;
    for (;;) {
        ::DWORD got = 0;
        if (!Sys().ReadFile(source, buffer.data(), kCopyBlock, &got, nullptr) ||
            (got != 0 && !WriteAll(temp, buffer.data(), got))) {
            read = false;
            break;
        }
        if (got == 0) break;
        total += got;
        // What was printed before a long copy is seen during it, and on a
        // console its progress (on the program's thread only).
        AddCopyProgress(got);
    }
    EndCopyProgress();
    if (!read) return false;
    if (total == size) return true;
    Sys().SetLastError(ERROR_FILE_INVALID);
    return false;
}

// As the system's copy does: the source's last-write time and attributes,
// set after the data so that no write of it changes them.
bool CopyTimeAndAttributes(const HeldCopy& copy, const ::BY_HANDLE_FILE_INFORMATION& info) {
    if (!Sys().SetFileTime(HandleOf(copy), nullptr, nullptr, &info.ftLastWriteTime)) return false;
    const ::DWORD attributes = info.dwFileAttributes & kSettableAttributes;
    return SetHeldAttributes(copy, attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL);
}

// The test seam's ways to change the world between a copy and the naming
// of it, as another process could: a user still writing to the source
// (appending, or rewriting it in place with its times put back), or a file
// put at the destination's name; WriteForTest makes the writes.
void WriteForTest(const std::string& path, ::DWORD access, ::DWORD disposition, const char* data, bool keepTimes) {
    std::wstring wide;
    if (!win32::WidePath(path, &wide)) return;
    ::HANDLE file =
        Sys().CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    ::BY_HANDLE_FILE_INFORMATION info;
    FileIdentity unused;
    const bool known = win32::ReadIdentity(file, &info, &unused);
    ::DWORD written = 0;
    Sys().WriteFile(file, data, static_cast<::DWORD>(std::string(data).size()), &written, nullptr);
    if (known && keepTimes) Sys().SetFileTime(file, nullptr, &info.ftLastAccessTime, &info.ftLastWriteTime);
    Sys().CloseHandle(file);
}

void ActForTest(const char* source, const std::string& dest) {
    if (SeamActs("ChangeSourceAfterCopy")) WriteForTest(source, FILE_APPEND_DATA, OPEN_EXISTING, "+", false);
    if (SeamActs("RewriteSourceAfterCopy"))
        WriteForTest(source, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, "#", true);
    if (SeamActs("PutAtDestinationAfterCopy")) {
        std::wstring wide;
        if (win32::WidePath(dest, &wide)) Sys().DeleteFileW(wide.c_str());
        WriteForTest(dest, GENERIC_WRITE, CREATE_NEW, "appeared", false);
    }
}

// Whether the file at the destination is still the one the comparison
// saw (the same file index and change time, so that a number freed and
// given to a new file is told apart): 80 when another stands there now, 5
// when it became read-only, which Windows would not replace.  A
// destination gone since is no longer replaced at all (the rename is then
// without replace).
bool StillSeen(const HeldCopy& copy, const std::wstring& dest, bool* gone) {
    ::HANDLE file = win32::OpenToExamine(dest, FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == INVALID_HANDLE_VALUE) {
        const ::DWORD error = Sys().GetLastError();
        *gone = error == ERROR_FILE_NOT_FOUND;
        return *gone;
    }
    ::BY_HANDLE_FILE_INFORMATION info;
    FileIdentity now;
    const bool read = win32::ReadIdentity(file, &info, &now);
    win32::CloseKeepingError(file);
    if (!read) return false;
    if (!SameIdentity(now, copy.seen) || CompareFileTime(&now.changeTime, &copy.seen.changeTime) != 0) {
        Sys().SetLastError(ERROR_FILE_EXISTS);
        return false;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        Sys().SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

// Step 5 for one copy, already flushed when durable.
::DWORD AttributesToHave(const HeldCopy& copy) {
    std::lock_guard<std::mutex> lock(heldLock);
    auto live = Live().find(copy.file);
    return live != Live().end() ? live->second.attributes : FILE_ATTRIBUTE_NORMAL;
}

bool Publish(HeldCopy* copy, bool durable) {
    const ::DWORD attributes = AttributesToHave(*copy);
    std::wstring temp, dest;
    if (!win32::WidePath(copy->temp, &temp) || !win32::WidePath(copy->destPath, &dest)) return false;
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 && !Sys().SetFileAttributesW(temp.c_str(), attributes))
        return false;
    // The rename needs the file closed; from here to the rename another
    // run could remove it as a leftover, which fails the rename (2) and
    // keeps the source.
    {
        std::lock_guard<std::mutex> lock(heldLock);
        Live().erase(copy->file);
    }
    Sys().CloseHandle(HandleOf(*copy));
    copy->file = -1;
    bool gone = false;
    if (copy->replaces && !StillSeen(*copy, dest, &gone)) return false;
    const ::DWORD flags =
        (copy->replaces && !gone ? MOVEFILE_REPLACE_EXISTING : 0) | (durable ? MOVEFILE_WRITE_THROUGH : 0);
    if (Sys().MoveFileExW(temp.c_str(), dest.c_str(), flags)) {
        if (win32::NameStandsWhole(copy->destPath)) {
            copy->temp.clear();
            return true;
        }
        // Wine cut the name short: the copy goes back to its temporary
        // name, to be removed, and the source stays.
        Sys().MoveFileExW(dest.c_str(), temp.c_str(), 0);
        Sys().SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    // The rename's word for an existing destination is not the copy's.
    if (Sys().GetLastError() == ERROR_ALREADY_EXISTS) Sys().SetLastError(ERROR_FILE_EXISTS);
    return false;
}

// A copy that failed: its own error, its temporary file removed.  A
// failure that left no code still never reads as named.
void Fail(HeldCopy* copy) {
    copy->error = SaveLastError();
    if (copy->error.code == 0) copy->error.code = ERROR_GEN_FAILURE;
    DiscardCopy(copy);
    RestoreLastError(copy->error);
}

// Step 5's flushes, made by the pool's helpers while this thread waits
// for all of them at once.  The helpers work only while this thread waits
// for them, so all are idle here, whereas the copy threads may still be
// copying the files after a full batch.  With the seam at work one helper
// makes them all, in order, so that each use keeps its number.  A copy
// whose flush failed is failed here afterwards, with its own error.
void FlushCopies(HeldCopy* copies, std::size_t count) {
    std::vector<char> failed(count, 0);  // one element a copy: written by one helper each
    const unsigned helpers = OneAtATime() ? 1 : static_cast<unsigned>(std::min<std::size_t>(kHelperThreads, count));
    RunSpread(helpers, [&](unsigned part) {
        if (part == 0) return;  // this thread only waits
        for (std::size_t i = part - 1; i < count; i += helpers) {
            if (Sys().FlushFileBuffers(HandleOf(copies[i]))) continue;
            copies[i].error = SaveLastError();
            failed[i] = 1;
        }
    });
    for (std::size_t i = 0; i < count; ++i) {
        if (failed[i] == 0) continue;
        RestoreLastError(copies[i].error);
        Fail(&copies[i]);
    }
}

}  // namespace

BOOL CopyToHeld(const char* existing, BOOL failIfExists, HeldCopy* copy) {
    copy->temp.clear();
    copy->file = -1;
    copy->unreadable = false;
    if (Faulted("CopyToHeld") || DestinationRefuses(copy->destPath, failIfExists)) return 0;
    RemoveLeftovers(DirectoryPrefix(copy->destPath));
    ::BY_HANDLE_FILE_INFORMATION info;
    NameNextCopy(existing);
    ::HANDLE source = OpenSource(existing, copy, &info);
    if (source == INVALID_HANDLE_VALUE) {
        copy->unreadable = true;
        return 0;
    }
    const bool copied = CreateTemporary(copy->destPath, copy) && CopyData(source, HandleOf(*copy), info) &&
                        CopyTimeAndAttributes(*copy, info);
    win32::CloseKeepingError(source);
    if (!copied) {
        Fail(copy);
        return 0;
    }
    ActForTest(existing, copy->destPath);
    return 1;
}

// Copies are never linked here (links stays 1): the caller copies.
BOOL LinkToHeld(const char*, BOOL, const HeldCopy&, HeldCopy*) {
    Sys().SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
}

BOOL SetCopyAttributes(HeldCopy* copy, DWORD attributes) {
    if (Faulted("SetCopyAttributes")) return 0;
    return SetHeldAttributes(*copy, attributes);
}

BOOL PublishCopies(HeldCopy* copies, std::size_t count, bool durable, bool) {
    if (Faulted("PublishCopies")) {
        for (std::size_t i = 0; i < count; ++i) Fail(&copies[i]);
        return 0;
    }
    for (std::size_t i = 0; i < count; ++i) copies[i].error = {0, 0};
    // Every copy's data reaches the device before any name does.
    if (durable) FlushCopies(copies, count);
    bool all = true;
    for (std::size_t i = 0; i < count; ++i) {
        if (copies[i].temp.empty()) {
            all = false;  // its flush failed
        } else if (!Publish(&copies[i], durable)) {
            Fail(&copies[i]);
            all = false;
        }
    }
    return all;
}

void DiscardCopy(HeldCopy* copy) {
    const SavedError error = SaveLastError();
    if (!copy->temp.empty()) RemoveTemporary(copy->file, copy->temp);
    copy->file = -1;
    copy->temp.clear();
    RestoreLastError(error);
}

std::size_t MaxHeldCopies() { return kHeldCopies; }

}  // namespace platform

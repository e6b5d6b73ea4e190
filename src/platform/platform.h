// The one door to the operating system, in two kinds of call:
//  - win32_calls.h: the Win32 file, error and console calls the logic is
//    written against, as the system gives them (FindFirstFileA,
//    CreateDirectoryA, GetLastError, ...), with their types and codes.
//  - this header: the program's own calls, which no system has under these
//    names: held copies and their publish, the checked delete, who a file
//    is, the run's trees, the stop signals, key presses and output.  Each
//    says what it promises.
// The Win32 back-end (src/platform/win32) forwards the first kind to the
// real calls and builds the second on them; the POSIX back-end
// (src/platform/posix) emulates the first and builds the second on the
// host's calls.  What both back-ends share is in src/platform/common.
// This header includes win32_calls.h, exit_status.h and the time
// arithmetic of common/file_time.h: it is the one include the logic needs.
//
// Contracts that hold for every call of both kinds unless its own comment
// says otherwise:
//  - A call that fails returns 0, false, -1 or INVALID_HANDLE_VALUE and
//    sets the last-error value read by GetLastError to why.  A call that
//    succeeds may change it.  The time, text, console and output calls
//    never change it, so a failure's code survives the messages about it;
//    SaveLastError and RestoreLastError carry one across other calls, with
//    the host's errno behind it for its text.
//  - The test build's fault seam (fault.h) fails the file calls that take a
//    path by their own names (FindFirstFileA, CreateDirectoryA,
//    SetCurrentDirectoryA, CreateDirectoryExA, RemoveDirectoryA, CopyToHeld, LinkToHeld, SetCopyAttributes,
//    PublishCopies, SetFileAttributesA, DeleteCopiedSource, SourceDeletable,
//    GetPathAttributes, OpenTrees, ReachDirectory),
//    and underneath every system call each back-end makes by the system's
//    name.  The console and output calls, ExitProcess and the stop signals
//    are never faulted.
//  - Below the trees opened by OpenTrees the POSIX back-end reaches every
//    file from the roots' handles, one name at a time, following no link.
//  - Threads: see threads.h, which says which calls a thread may make.
#pragma once

#include "platform/threads.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "exit_status.h"
#include "platform/common/file_time.h"
#include "platform/win32_calls.h"

namespace platform {

// The arguments as the logic reads them, from the process's own argc and
// argv, kept for the whole run (RunState's texts point into them): on
// Windows read in UTF-8 from the wide command line, on POSIX with host
// paths in the two path places read through the drive map.  A command
// line that cannot be read so ends the process with status 2 and a line
// saying why.
char** StartUp(int* argc, char** argv);

// Who a file is, and when it last changed in any way (data, attributes,
// links, name): device, inode and ctime on POSIX; volume serial number,
// file index and change time on Windows.
struct FileIdentity {
    std::uint64_t volume;  // device or volume serial number
    std::uint64_t index;   // inode or file index
    FILETIME changeTime;   // last change of data or metadata
};

inline bool SameIdentity(const FileIdentity& a, const FileIdentity& b) {
    return a.volume == b.volume && a.index == b.index;
}

// A last error taken aside and put back later, with the host's errno
// behind it on POSIX, so that a report made after other calls still
// shows the failure's own code and text.
struct SavedError {
    DWORD code;     // the last-error value; 0 for success
    int hostError;  // the back-end's: what lies behind the code for its text (POSIX: the errno), 0 for nothing
};

SavedError SaveLastError();
void RestoreLastError(const SavedError& error);

// The copy of one file, complete under a temporary name beside its
// destination until PublishCopies names it: until then no call sees it at
// the destination's name, and a process that dies leaves the destination
// as it was.  The temporary file is unnamed where the file system allows;
// else its name begins with kTemporaryPrefix, is unpredictable, created
// exclusively and locked while the run lives.
struct HeldCopy {
    std::string destPath;   // the name it is to get
    bool replaces;          // the comparison saw a file at destPath:
    FileIdentity seen;      //   this one, the only file it may replace
    FileIdentity source;    // the source as its data was read
    std::string temp;       // the back-end's: the temporary name, empty while unnamed
    std::intptr_t file;     // the back-end's: the open temporary file, -1 when none
    SavedError error;       // after PublishCopies: code 0 when named (and durable if asked)
    std::uint32_t links = 1;  // the names the source had when read; 1 where copies are never linked
    FileIdentity made = {};   // the back-end's: the copy's own file, where links > 1
    bool recent = false;      // the source was last written within its file system's clock grain
                              //   before its data was read: its times cannot show a rewrite since
    bool unreadable = false;  // after a failed copy: the source could not be opened or read
    bool share = false;       // the back-end's: the destination's file system has a daemon or server
                              //   between (POSIX: not known to be local); its copy is finished alone
    std::int64_t times[4] = {};  // the back-end's (POSIX): the access and last-write times the copy
                                 //   was given, seconds and nanoseconds, given again when it is finished
};

constexpr char kTemporaryPrefix[] = ".kelvor-";
// Whether a name is of the form the program gives its own files beside a
// user's (temporary copies, sources set aside to be deleted), check
// included: a leftover of a killed run, never a user's file.
bool IsTemporaryName(const char* name);

// Writes the data, last-write time and attributes of existing into a new
// temporary file in the directory of copy->destPath (which the caller
// fills, with replaces and seen); on POSIX also what mv keeps: owner and
// group where the process may set them, extended attributes and ACLs, and
// holes, all before the copy can be named.  Fills source and links.
// Fails as the system's copy does: 5 for
// a destination that is a directory or a read-only file, 80 with
// failIfExists when the destination exists, 3 when its directory is
// missing; a destination the comparison did not see (replaces false) is
// left to PublishCopies, which then fails with 80.  Covered by the seam as "CopyToHeld".
BOOL CopyToHeld(const char* existing, BOOL failIfExists, HeldCopy* copy);
// Holds for copy->destPath another name of the file of earlier, a copy
// this run holds (earlier.file open) or has named (at earlier.destPath),
// instead of a second copy: for a source with links > 1 met again under
// another name.  Only where existing is still the file earlier was copied
// from, with its size and last-write time, the file at earlier's name is
// still that copy, and the destination can hold the link (the copy's file
// system, one with hard links); the held link is then named, made durable
// and discarded like any held copy.  Fails as CopyToHeld does for the
// destination, else with 17 (another volume), 50 (no links there) or 1006
// (the source or the copy changed): the caller then copies instead.
// Covered by the seam as "LinkToHeld".
BOOL LinkToHeld(const char* existing, BOOL failIfExists, const HeldCopy& earlier, HeldCopy* copy);
// The attributes of a held copy, as SetFileAttributesA would set them.
BOOL SetCopyAttributes(HeldCopy* copy, DWORD attributes);
// Gives each copy its name: where replaces is false only if the name is
// still free, else only over the file seen there (80 when something else
// stands there now).  With durable, the copies' data reaches the device
// before any is named, and the names after.  Each copy's error tells how
// it went; a copy that did not get its name durably is discarded, never
// left half-published.  True when every copy did.  With readFirst (a
// destination that rewrites its directories in place), each copy named
// that its source's delete will read is read once before the names' flush;
// Windows reads nothing, its file systems journal what a read stamps.
// Covered by the seam as "PublishCopies" (every copy fails with the code).
BOOL PublishCopies(HeldCopy* copies, std::size_t count, bool durable, bool readFirst = false);
// Removes a held copy that is not to be published.
void DiscardCopy(HeldCopy* copy);
// How many copies may be held at once (each holds an open file).
std::size_t MaxHeldCopies();

// Deletes existing, the source of copy, now named: only if it is still the
// file whose data was copied (the size and last-write time the listing
// showed, the identity and change time copy.source recorded), as checked
// through a handle on the very file that goes, never by a name that another
// file may take meanwhile; and where copy.recent, only if its data is still
// the copy's.  Fails with 1006 when it changed: it stays, under its name,
// or, where another file took that name meanwhile, under *keptAs (set only
// then); with 5 for a read-only file; else as the system's delete fails.
// Covered by the seam as "DeleteCopiedSource".
BOOL DeleteCopiedSource(const char* existing, const HeldCopy& copy, DWORD sizeHigh, DWORD sizeLow,
                        const FILETIME& lastWrite, std::string* keptAs);
// Whether what the delete of an existing source needs can already be seen
// to be missing, before its copy is made: false, with the code and text
// the delete would fail with, for a file the system keeps (POSIX: an
// immutable or append-only file, or one in a directory that is so, or
// that the process may not write; Windows: a file another program holds
// open without sharing delete).  True where nothing is seen in the way;
// the delete itself may still fail.  The read-only attribute is not looked
// at.  Covered by the seam as "SourceDeletable".
BOOL SourceDeletable(const char* path);
// The path as the system is given it: on POSIX the host path that a drive
// path is read as, elsewhere (or where it cannot be read as one) the path
// itself.  Keeps the last-error value.
std::string HostPath(const char* path);
// The attributes, times and size of an existing path (never following a
// link), and its identity when asked; false with 2 or 3 when there is
// nothing there.
BOOL GetPathAttributes(const char* path, WIN32_FILE_ATTRIBUTE_DATA* out, FileIdentity* identity = nullptr);
// 1 when source and dest name the same file (a hard link, or the same
// file reached another way), 0 when not, -1 when either cannot be
// examined.  listed is source's record as the listing handed it out, and
// destination who the file at dest is, as GetPathAttributes found it: the
// POSIX back-end, whose listing knows who the entry it last handed out on
// this thread is, then looks at neither again (at the source only for
// another record); the Windows build, whose listing does not say, looks
// at both paths, following a link as its file systems do.
int SameFile(const char* source, const WIN32_FIND_DATAA* listed, const char* dest, const FileIdentity& destination);
// Whether spelling, a path that differs from path in the letter case of its
// last name only, reaches the entry at path: 1 yes (the directory folds
// names), 0 it reaches another entry or none, -1 when path cannot be
// examined.  Names are matched as the directory itself matches them: under
// Wine, which finds a host name whatever its case, as the host does.
int SpellingReaches(const char* path, const char* spelling);
// The names in the directory, "." and ".." left out, as the directory
// spells them; false when it cannot be read.
bool ListNames(const char* directory, std::vector<std::string>* names);
// 1 when both paths are symbolic links holding the same text, 0 when not,
// -1 when either cannot be read.  Links are compared so, never by what
// they point to.  The Windows build, whose reparse points keep the older
// rule of times and sizes alone, answers 1 for any two.
int SameLinkTarget(const char* a, const char* b);
// Where the file system of dest keeps no last-write times (it stamps its
// own at the upload: learnt once for each by reading back a time set on a
// file of the program's own, where mayWrite, and for davfs2 from the
// mount, whose cache shows the time set until it is mounted again), the
// two files compared by their data: 1 when sameSize and they hold the same
// bytes, 0 when not or when either cannot be read.  -1 where dest's times
// can be compared: every file system that keeps them, one that cannot be
// learnt, and every one on Windows.
int CompareDataWhereTimesNotKept(const char* source, const char* dest, bool sameSize, bool mayWrite);
// A key for the real location of an existing directory: links resolved,
// drive letters and spellings that reach the same place giving the same
// key, components separated by "\", letter case folded where names fold.
bool GetLocationKey(const char* path, std::string* key);
// Opens the run's trees: the source root and, in a run with one, the
// destination root (nullptr for none).  From then on the POSIX back-end
// reaches every file below them from these handles, one name at a time,
// following no link, so that nothing outside them is touched through a
// link or a directory swapped for one.  kTreesOpen, or which root could
// not be opened (last error set; the trees opened before it stay open).
// Covered by the seam as "OpenTrees", one use for each root.
enum TreesOpened {
    kTreesOpen = 0,
    kSourceTreeUnopened = 1,
    kDestinationTreeUnopened = 2,
};
TreesOpened OpenTrees(const char* sourceRoot, const char* destRoot);
// Whether path is a directory that can be entered, reached as the other
// calls reach it, without changing the current directory: on POSIX below
// the run's trees from their handles, following no link, and kept open for
// the calls that follow; on Windows by its attributes.  False, last error
// set, when it is not.  Covered by the seam as "ReachDirectory".
BOOL ReachDirectory(const char* path);
// Whether names that differ only in letter case name the same file in a
// destination directory (one still to be made folds as the existing one it
// is made in), so that two of them would land on one file.  Learnt from
// what the directory does, never from the file system's name: a file of
// the program's own is made there and looked up in the other case where
// mayWrite, else an existing name is looked up so.
bool NamesFoldCase(const char* directory, bool mayWrite);
// Whether the file system where the file at path lands (in its directory,
// or, while that is still to be made, the nearest existing one it would be
// made in) can hold the names of path after its first below characters
// (the part below an existing root): 1 yes, or nothing in them to doubt;
// 0 no, the last error ERROR_INVALID_NAME.  Each character that Windows'
// file systems refuse in a name (the controls and "*:<>?|) is tried once
// per file system, in a directory of the program's own, where mayWrite;
// else a directory whose names fold is taken to refuse them.  Always 1 on
// Windows, where no name holds them.
int CanHoldNames(const char* path, std::size_t below, bool mayWrite);
// Whether the file system where the file at path lands (as above) can
// hold symbolic links: 0 when a link of the program's own could not be
// made there (learnt once per file system, where mayWrite), the last
// error ERROR_NOT_SUPPORTED; else 1.  Always 1 on Windows, where no link
// is moved.
int CanHoldLinks(const char* path, bool mayWrite);
// Whether the file system of directory can lose names it had made durable
// when a later change to the same directory is cut short: one that
// rewrites its directories in place and keeps no journal of them (NTFS
// through ntfs-3g, whose index blocks a cut may leave half written), and
// any FUSE file system, whose daemon the run cannot know.  No call shows
// it, so the file system's type decides; one that cannot be learnt counts
// as such.  False on Windows, whose file systems users move files to keep
// their directory entries whole or journaled.
bool NamesRewrittenInPlace(const char* directory);

// What the run has learnt about a file system it reads from or writes to
// that a person should know once (POSIX: a share that uploads copies after
// their close, that answers extended attributes with an error of its own,
// that gives more rights than were set, that keeps no last-write times): a
// line each, in the order learnt, taken by the program's thread to print
// in the output's order.  False when none waits; never on Windows.
bool TakeNotice(std::string* line);

// Stopping.  From this call on, an interrupt, a termination or hang-up
// signal, or a broken output pipe (a console's Ctrl-C, Ctrl-Break or close
// on Windows) asks the run to stop instead of ending the process: the run
// starts no new file and finishes the ones in hand.  The first such stop
// prints notice at once (a line, the progress line erased first) where
// the output is at the start of a line, else as soon as it is; a second
// ends the process at once, after the output so far and the line that
// lastWords gives (none when it gives ""), which is called on a thread of
// its own, under the output's lock; lastWords answers false while what it
// counts is busy, and is asked again with the output free in between.  Where standard output is not a terminal but standard error
// is, the two lines go there too.  A wait for a key ends the process
// without the notice: the transfer finishes its work before every
// question.
void CatchStopSignals(const char* notice, bool (*lastWords)(std::string* words));
// The signal that asked for the stop, 0 while none has.
int StopSignal();

// The platform's own text for an error code; false when it has none.
bool FormatErrorMessage(DWORD code, std::string* text);

// Console input: single key presses, never lines.  KeyWaiting is also true
// once input has ended, so a polling loop always ends; ReadKey then gives -1.
bool KeyWaiting();
int ReadKey(bool echo);

// Output to standard output, flushed before every wait for a key and exit.
// Output to a file or a pipe is written in blocks; what has waited 200 ms
// or more goes out at the next Print or FlushOutputWhenDue, which the walk
// and the copies call between their steps, so that a log grows while a
// run goes on.
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void FlushOutput();
void FlushOutputWhenDue();
// For the printing thread while it waits for copies made on others: what
// a copy made on it would show between its steps (the progress line of a
// long copy on a terminal or console: the file's name, sizes, rate and
// time left; output that has waited written out).
void ShowCopyProgress();

}  // namespace platform

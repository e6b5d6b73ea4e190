// Shared by the files of the POSIX back-end only.
#pragma once

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/common/output.h"
#include "platform/fault.h"
#include "platform/platform.h"

struct stat;

namespace platform::posix {

// The one place where errno becomes a Win32 error code.  hostPath, when
// given, tells "file not found" (2) from "path not found" (3) for ENOENT.
void SetErrorFromErrno(int err, const std::string& hostPath = std::string());
// The errno of a failure to reach the directory a file is in or goes to:
// a missing directory makes the file's path "path not found" (3, through
// ENOTDIR), never "file not found" (2), as Windows says.
inline int DirectoryErrno(int err) { return err == ENOENT ? ENOTDIR : err; }
// "Path not found" (3) for a path on a drive KELVOR_DRIVES does not map,
// with a text that names the letter and says how to map it.
void SetUnmappedDrive(char letter);

// Whether a failure says that the file system holds no such thing (a
// mode, an owner, an extended attribute): EOPNOTSUPP, or ENOSYS from FUSE
// file systems that lack the call (fusefat has no chmod).
inline bool CannotHold(int err) { return err == EOPNOTSUPP || err == ENOSYS; }
// The errors of a file system or a process that cannot give an owner:
// EPERM without the right (or on FAT, for another owner than the mount's),
// EINVAL for an id that does not map, and where there are none.
inline bool CannotOwn(int err) { return err == EPERM || err == EINVAL || CannotHold(err); }

// A drive path, rooted path or relative path as a host path; false, with
// the last error set, when the drive is not mapped or the path is not one
// this back-end can name.
bool ToHostPath(const char* path, std::string* host);

// The directory a host path lies in ("." for a bare name, "/" at the top)
// and its last component.
std::string ParentOf(const std::string& host);
std::string NameOf(const std::string& host);

// An absolute host path as a drive path; false when no drive covers it.
bool ToDrivePath(const std::string& host, std::string* drive);

// A directory kept open for as long as anyone holds it; closed by the
// last holder, on whichever thread that is.
struct OpenDirectory {
    int fd;
    // Until a listing takes it, fd's read position is at the start, and
    // the first listing reads through fd itself.
    mutable std::atomic<bool> unread{true};
    explicit OpenDirectory(int open) : fd(open) {}
    OpenDirectory(const OpenDirectory&) = delete;
    OpenDirectory& operator=(const OpenDirectory&) = delete;
    ~OpenDirectory();
};
using DirectoryHold = std::shared_ptr<const OpenDirectory>;

// A file's place: its directory, open, and its name there.  Below one of
// the run's two trees (OpenTrees) the directory was opened from the root
// one name at a time, following no link; elsewhere dir is AT_FDCWD and the
// name is the whole host path.  dir stays open while the Located lives.
// The lookups may be made on several threads at once.
struct Located {
    int dir;           // the open directory, or AT_FDCWD
    std::string name;  // the name in it
    DirectoryHold hold;  // keeps dir open; null for AT_FDCWD
};

// False, errno set, when a directory on the way is missing, not a
// directory, or a link (ELOOP).
bool Locate(const std::string& host, Located* at);
// The directory host, reached the same way and held open; null with errno
// set.
DirectoryHold HoldDirectoryAt(const std::string& host);
// The directory host, opened the same way, with a read position of its
// own; the caller closes it; -1 with errno set.
int OpenDirectoryAt(const std::string& host);
// The directory host, reached the same way, to be read from its start by
// one listing: the kept descriptor itself the first time (*kept then holds
// it, and the caller does not close it), else one opened again that the
// caller closes; -1 with errno set.
int OpenDirectoryToList(const std::string& host, DirectoryHold* kept);
// The directory open as dir, opened again with a read position of its own
// (reading it leaves dir's where it was); the caller closes it; -1 with
// errno set.
int ReopenDirectory(int dir);
// Reads the names in the directory open at fd from its read position to
// its end, "." and ".." left out, and hands each to take; stops early when
// take returns false.  False, errno set, when the directory cannot be read
// to its end.  The kernel's records are read in large blocks, with no
// stream of the C library on the way.
bool ReadNames(int fd, const std::function<bool(std::string_view)>& take);
// Whether host is a directory, reached as Locate reaches it; below a root
// it is kept open then, for the lookups that usually follow.
bool DirectoryExists(const std::string& host);
// Closes the directories kept open below the roots: one may have been
// removed and made again.
void ForgetOpenDirectories();
// A directory was made below a root, or found there when it was to be
// made: the directories found missing are looked for again.
void ForgetMissingDirectories();

// The listing record of the entry at path (relative to the open directory
// dir, or AT_FDCWD), never following a link, and its identity when asked;
// false, errno set, when there is nothing there.
bool FillRecordAt(int dir, const std::string& path, WIN32_FIND_DATAA* record, FileIdentity* identity = nullptr);
// Who the entry is whose record the listing last handed out on this
// thread, where record is that record, unchanged; false for any other.
bool ListedIdentity(const WIN32_FIND_DATAA* record, FileIdentity* identity);

FILETIME FileTimeFromTimespec(long long seconds, long nanoseconds);
// The text of the symbolic link name in dir (dir alone with an empty name
// and a descriptor opened with O_PATH); false, errno set, when it is no
// link or cannot be read.
bool ReadLinkAt(int dir, const char* name, std::string* text);
// Who the file of st is: device, inode and change time.
FileIdentity IdentityOf(const struct stat& st);
// Whether the file of st was last written (or changed) so short a time
// before now that a rewrite within its file system's clock grain would
// leave its times as they are: a whole-second time (FAT, exFAT through
// FUSE) may hide 2 s, a finer one the kernel's clock tick.
bool WrittenWithinClockGrain(const struct stat& st);

// The data (holes kept), owner, extended attributes, permissions and
// times of the open source in, whose status is st, into the new file out
// (see copy.cpp); inherits when out's directory gives new files an ACL,
// share when it lies on a share (KnownLocal), whose rights are read back.
// False, errno set, on failure; ENODATA when the source was cut while it
// was read.
bool FillCopy(int in, int out, const struct stat& st, bool inherits, bool share);
// Whether FillCopy's failure on this thread was the source's: a read of
// it failed, or a look at its attributes.
bool SourceFailed();
// Says once where the file open as fd, on a share, has more of the
// permission bits than wanted: the share gave it bits of its own.
void NoteRightsWidened(int fd, mode_t wanted);
// The owner, group, extended attributes (ACLs among them) and permission
// bits of the open directory in, whose status is st, onto the new directory
// out, which keeps the owner's rwx for now; *mode gets the bits it is to
// have in the end; *made gets out's status as made.  False, errno set, on
// failure.
bool FillDirectory(int in, int out, const struct stat& st, mode_t* mode, struct stat* made);
// The directories made narrower than their owner's rwx get their own bits
// at last (before the process ends).
void NarrowDirectoriesMade();
// mode narrowed so that, without the access ACL acl (its attribute value),
// no one gets more than the ACL gave them.
mode_t ModeWithoutAcl(mode_t mode, const std::string& acl);

// A new temporary file in the open directory dir: unnamed (name empty)
// where the file system allows, with the permission bits of mode, since no
// other process can reach it before it is linked; else named, locked, and
// readable and writable by its owner at most (the owner's read and write
// bits of mode).  -1 with errno set on failure.
int CreateTemporary(int dir, mode_t mode, std::string* name);
// Gives the unnamed file fd the name "name" in dir; false, errno set, when
// the name is taken or the link fails.
bool NameTemporary(int fd, int dir, const char* name);
// Gives the unnamed file fd a new temporary name in dir; 0 or -1 (errno).
int NameTemporaryAside(int fd, int dir, std::string* name);
// A new symbolic link holding text in dir, under a temporary name of the
// program's own (*name); false, errno set, on failure.
bool MakeTemporaryLink(int dir, const std::string& text, std::string* name);
// Renames name in dir to a new name of the program's own for a source on
// its way out (*aside), without replace; false, errno set, on failure.
bool SetAside(int dir, const std::string& name, std::string* aside);
// Renames from to to in dir only while to is free: false, EEXIST, when
// something stands there.  Where the file system cannot rename without
// replace, a look comes just before the rename.
bool RenameIfFree(int dir, const std::string& from, const std::string& to);
// Makes a directory of the program's own in dir, looks it up by its name
// in the other letter case (*folds when found) and removes it; false when
// it cannot be made.
bool ProbeFolding(int dir, bool* folds);
// Makes a directory of the program's own in dir and tries, in it, a name
// with each character of chars; *refused gets those the file system
// refuses, *held those it takes.  False when the probe cannot be made.
bool ProbeNameCharacters(int dir, const std::string& chars, std::string* refused, std::string* held);
// Makes a symbolic link of the program's own in dir and removes it (*holds
// when made); false when the failure says nothing about links.
bool ProbeLinks(int dir, bool* holds);
// Makes a file of the program's own in dir, gives it a last-write time,
// closes it and looks at it again through a descriptor of its own (*keeps
// when it shows that time, to 2 s), and removes it; false when it cannot
// be made.
bool ProbeTimes(int dir, bool* keeps);
// Whether the two open files hold the same bytes, read from their starts;
// false, errno set (0 where they differ), when not.
bool SameBytes(int a, int b);
// Whether the delete of copy's source reads the copy at its name: on a
// share its look goes to the file itself, and a recent source's data is
// compared with it.
bool DeleteReadsCopy(const HeldCopy& copy);
// Removes the temporary files in dir that no live run holds, and the
// empty folding probes of runs that no longer live.
void RemoveLeftovers(int dir);
// Closes the directory the last copy went to, and the directories open
// below the roots as well: one of them may have been removed.
void ForgetDestinationDirectory();
// A directory this run has just made, whose status is st: no killed run
// can have left anything in it, so its leftovers are never looked for.
void NoteNoLeftovers(const struct stat& st);
// A directory the run has made: a durable publish also makes its entry in
// its parent durable, which on FAT nothing else writes.
void NoteDirectoryMade(const std::string& host);
// A directory made and removed again before the names were made durable.
void ForgetDirectoryMade(const std::string& host);
// Whether the file system of fd is one the kernel drives itself on a
// local disk or in memory, known by its type: there the batch's flushes
// reach the disk, a failed write shows at the write or the flush, and
// inode numbers name files.  Elsewhere (FUSE, NFS, SMB, 9p, any type not
// known) a daemon or server stands between: it may report a failed write
// only at a file's own flush or close, and its inode numbers may name a
// path.  The seam's "ShareAtDestination" makes every one count as such.
bool KnownLocal(int fd);
// A mount as the kernel's table of the process's mounts gives it.
struct Mount {
    std::string point;    // where it is mounted
    std::string root;     // what of its file system is mounted there (a bind mount's directory)
    std::string type;     // "ext4", "fuse.sshfs", "nfs4", ...
    std::string source;   // what is mounted: a device, a server's share, a remote
    std::string options;  // the file system's own options
};
// The mount that the file open as fd lies on; false when none is found.
bool MountOf(int fd, Mount* mount);
// Whether the mount is known to send a copy to its server only after the
// copy is closed, from a cache of its own: rclone's, and davfs2.
bool UploadsAfterClose(const Mount& mount);
// Whether host path a, in the directory open as dirA, and b, in dirB, are
// one place of one share reached through two mounts: mounts of one type
// and one source (the server and its export), and the same path below it.
bool SameShareSamePlace(int dirA, const std::string& a, int dirB, const std::string& b);
// The mount as the run's notes name it: its point, type and source.
std::string MountName(const Mount& mount);
// A line for the output, said once a run for its key; TakeNotice gives it
// to the program's thread.
void Notice(const std::string& key, const std::string& line);
// The same for the mount of fd, kind and the mount making the key: "Note:
// MOUNT text".
void NoticeAboutMountOf(int fd, const char* kind, const std::string& text);
// Closes a held copy's file and removes its temporary name, if it has one,
// from dir.
void ReleaseCopy(HeldCopy* copy, int dir);

// A deleted file that still held blocks, its last descriptor: closed on
// the pool's closers, which free its blocks.
void CloseLater(int fd);
// How many descriptors deleted files waiting for their close may hold.
std::size_t ReleaseDescriptors();
// Waits until every deleted file handed to the closers is closed,
// its space free again; true when there was any to wait for.
bool FinishReleases();
// Puts the terminal back as it was before the first key was read.
void RestoreConsole();

}  // namespace platform::posix

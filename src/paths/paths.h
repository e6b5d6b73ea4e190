// Checks on the pattern and destination paths, and creation of destination
// directories.
#pragma once

#include <string>

enum PathCheck {
    NeedDriveAndDirectory = 2,  // error 10 when the drive or directory is empty
    NoDirectory = 4,            // error 8 when there is a drive or a directory
    NoExtension = 8,            // error 4 when there is an extension
};

void CheckPathParts(const char* path, unsigned checks);

// The current directory, as a drive path.  False when it cannot be read,
// and when it has 254 characters or more (last error 206, too long): such a
// directory is refused, never cut short.  Characters are counted as the
// platform counts path lengths.
bool ReadCurrentDirectory(std::string* directory);

// A destination tree that mirrors a source tree: a directory made at or
// below destRoot takes no more rights than its counterpart below sourceRoot.
struct DirectoryMirror {
    std::string destRoot;
    std::string sourceRoot;
};

// 0 when every directory of the absolute path exists; otherwise the code of
// the step that failed (odd: a platform call failed).  With a mirror, the
// directories made at or below its destination root follow their
// counterparts; others are made as the platform makes them.
int MakeDirectoryPath(const char* path, const DirectoryMirror* mirror = nullptr);

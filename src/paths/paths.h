// Checks on the pattern and destination paths, and creation of destination
// directories.
#pragma once

#include <string>
#include <vector>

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

// The codes of MakeDirectoryPath, printed in its reports: the odd ones
// stand for a failed platform call, the even ones for a malformed path.
enum DirectoryCode {
    kDirectoriesMade = 0,    // every directory exists now
    kRootNotEntered = 1,     // the drive's root cannot be reached
    kPathTooShort = 2,       // the path is shorter than 3 characters
    kLevelNotCreated = 3,    // a directory cannot be created
    kDoubledBackslash = 4,   // a component is followed by two backslashes
    kCreatedNotEntered = 5,  // a created (or existing) directory cannot be reached
    kNoDriveRoot = 6,        // the path does not begin with a drive, a colon and a backslash
    kPathTooLong = 8,        // the path has 256 characters or more
};

// Whether a code stands for a failed platform call, whose diagnostic the
// report then shows.
bool DirectoryCallFailed(int code);

// kDirectoriesMade when every directory of the absolute path exists;
// otherwise the code of the step that failed.  With a mirror, the
// directories made at or below its destination root follow their
// counterparts; others are made as the platform makes them.  The current
// directory is neither read nor changed.  Where made is given, the levels
// made are added to it, from the top down, failed or not.
int MakeDirectoryPath(const char* path, const DirectoryMirror* mirror = nullptr,
                      std::vector<std::string>* made = nullptr);

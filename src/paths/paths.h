// Checks on the pattern and destination paths, and creation of destination
// directories.
#pragma once

enum PathCheck {
    NeedDriveAndDirectory = 2,  // error 10 when the drive or directory is empty
    NoDirectory = 4,            // error 8 when there is a drive or a directory
    NoExtension = 8,            // error 4 when there is an extension
};

void CheckPathParts(const char* path, unsigned checks);

// 0 when every directory of the absolute path exists; otherwise the code of
// the step that failed (odd: a platform call failed).
int MakeDirectoryPath(const char* path);

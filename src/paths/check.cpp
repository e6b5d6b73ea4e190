// Checks on the pattern and the destination: the pattern must be a bare file
// name, the destination a full directory path.  The first requested check
// that fails ends the run with its numbered error; the checks are tried in a
// fixed order so that a path failing several always gets the same report.
#include "errors/errors.h"
#include "paths/path_split.h"
#include "paths/paths.h"

PathParts SplitPath(std::string_view path) {
    PathParts parts;
    std::size_t driveEnd = path.size() >= 2 && path[1] == ':' ? 2 : 0;
    parts.drive = path.substr(0, driveEnd);
    std::size_t separator = path.find_last_of("\\/");
    std::size_t directoryEnd = separator == std::string_view::npos || separator < driveEnd ? driveEnd : separator + 1;
    parts.directory = path.substr(driveEnd, directoryEnd - driveEnd);
    // A dot inside the directory part does not start an extension.
    std::size_t dot = path.find_last_of('.');
    std::size_t extensionStart = dot == std::string_view::npos || dot < directoryEnd ? path.size() : dot;
    parts.name = path.substr(directoryEnd, extensionStart - directoryEnd);
    parts.extension = path.substr(extensionStart);
    return parts;
}

void CheckPathParts(const char* path, unsigned checks) {
    PathParts parts = SplitPath(path);
    if ((checks & NoDirectory) && (!parts.drive.empty() || !parts.directory.empty())) FailWithError(8);
    if ((checks & NeedDriveAndDirectory) && (parts.drive.empty() || parts.directory.empty())) FailWithError(10);
    if ((checks & NoExtension) && !parts.extension.empty()) FailWithError(4);
}

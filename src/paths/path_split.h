// The split of a path into drive, directory, file name and extension, on its
// own so that it can be looked at without a check ending the process.
#pragma once

#include <string_view>

struct PathParts {
    std::string_view drive;      // "c:" when the second character is ':', else empty
    std::string_view directory;  // after the drive, up to and including the last '\' or '/'
    std::string_view name;       // between the directory and the extension
    std::string_view extension;  // from the last '.' after the directory, else empty
};

// The parts refer to the text of path.
PathParts SplitPath(std::string_view path);

// Making the typed source directory absolute.  The walk changes into the
// source, so a relative source would no longer name the files it lists.
#include <string>
#include <vector>

#include "run/run_steps.h"
#include "text/ascii_case.h"
#include "text/path_separator.h"

namespace {

// "x:" + the components of path after its drive, "." dropped and ".."
// taking back the one before it (never above the root).
std::string Resolve(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    for (std::size_t i = 2; i <= path.size(); ++i) {
        if (i < path.size() && !IsPathSeparator(path[i])) {
            part.push_back(path[i]);
            continue;
        }
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        part.clear();
    }
    std::string result = path.substr(0, 2);
    if (parts.empty()) return result + "\\";
    for (const std::string& p : parts) result += "\\" + p;
    return result;
}

}  // namespace

std::string AbsoluteSourcePath(const char* typed, const std::string& start) {
    std::string path(typed);
    bool hasDrive = path.size() >= 2 && path[1] == ':';
    if (hasDrive && path.size() > 2 && IsPathSeparator(path[2])) return path;
    if (path.size() >= 2 && IsPathSeparator(path[0]) && IsPathSeparator(path[1])) return path;  // network path
    if (hasDrive) {
        // "x:dir" is relative to the start directory when that is on x:,
        // else to the drive's root.
        std::string rest = path.substr(2);
        if (start.size() >= 2 && ToLowerAscii(start[0]) == ToLowerAscii(path[0])) return Resolve(start + "\\" + rest);
        return Resolve(path.substr(0, 2) + "\\" + rest);
    }
    if (!path.empty() && IsPathSeparator(path[0])) return Resolve(start.substr(0, 2) + path);
    return Resolve(start + "\\" + path);
}

void LowerDriveLetter(std::string& path) {
    if (path.size() >= 2 && path[1] == ':') path[0] = ToLowerAscii(path[0]);
}

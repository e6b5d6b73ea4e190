// Files that already lie inside the destination tree are never moved
// again.  The test is made on whole path components, on the paths as
// typed and on the real locations of the two roots, so a destination that
// reaches into the source through a link, another drive letter or another
// spelling is found as well.  The walk never follows a link, so a file's
// real place is the source root's real place followed by its relative path.
#include "errors/errors.h"
#include "paths/paths.h"
#include "run/run.h"
#include "text/ascii_case.h"
#include "transfer/transfer.h"
#include "transfer/transfer_steps.h"
#include "text/path_separator.h"

namespace {

struct DestinationInSource {
    bool known;        // the destination lies inside (or is) the source tree
    std::string path;  // its path relative to the source root; empty when the same
};

DestinationInSource destinationInSource = {false, {}};
bool destinationFolds = false;  // names that differ only in case are one at the destination

bool SameCharacter(char a, char b, bool fold) {
    if (IsPathSeparator(a) && IsPathSeparator(b)) return true;
    return fold ? ToLowerAscii(a) == ToLowerAscii(b) : a == b;
}

// Without the trees' handles the run would reach its files by paths,
// through any link put in the way: a root that cannot be opened ends the
// run before any file is touched.  A listing's destination that is not
// there yet has no tree to open, and nothing is written to it.
void OpenRunTrees() {
    const char* dest = runState.destLength != 0 ? runState.destRoot.c_str() : nullptr;
    switch (platform::OpenTrees(runState.sourceRoot.c_str(), dest)) {
        case platform::kTreesOpen: return;
        case platform::kSourceTreeUnopened: FailWithError(1, runState.sourceRoot.c_str());
        case platform::kDestinationTreeUnopened: {
            const platform::DWORD code = platform::GetLastError();
            if (HasModifier(ListOnly) &&
                (code == platform::ERROR_FILE_NOT_FOUND || code == platform::ERROR_PATH_NOT_FOUND))
                return;
            // As for a starting directory that cannot be entered.
            FailWithError(12, std::to_string(kCreatedNotEntered).c_str());
        }
    }
}

}  // namespace

bool SameOrInside(const std::string& path, const std::string& root) {
    bool fold = destinationFolds;
    std::size_t n = root.size();
    while (n > 0 && IsPathSeparator(root[n - 1])) --n;
    if (path.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (!SameCharacter(path[i], root[i], fold)) return false;
    return path.size() == n || IsPathSeparator(path[n]);
}

void PrepareTransfers() {
    destinationInSource = {false, {}};
    OpenRunTrees();
    if (runState.destLength == 0) return;
    if ((runState.modifiers & ListOnly) == 0) StartCopiesInFlight();
    destinationFolds = platform::NamesFoldCase(runState.destRoot.c_str(), !HasModifier(ListOnly));
    PrepareBatches();
    StartWrittenRecord();
    std::string sourceKey, destKey;
    if (!platform::GetLocationKey(runState.sourceRoot.c_str(), &sourceKey) ||
        !platform::GetLocationKey(runState.destRoot.c_str(), &destKey) || !SameOrInside(destKey, sourceKey))
        return;
    // The destination's part below the source root, whose key may end in
    // a separator (a drive's root).
    std::size_t start = sourceKey.size();
    while (start > 0 && IsPathSeparator(sourceKey[start - 1])) --start;
    while (start < destKey.size() && IsPathSeparator(destKey[start])) ++start;
    destinationInSource = {true, destKey.substr(start)};
}

bool EntersDestination(const char* relPath) {
    if (runState.destLength == 0 || HasModifier(ListOnly)) return false;
    std::string sourcePath;
    return JoinPath(sourcePath, runState.sourceRoot, relPath, false) && LiesInsideDestination(sourcePath, relPath);
}

bool LiesInsideDestination(const std::string& sourcePath, const char* relPath) {
    if (runState.destLength == 0) return false;
    if (SameOrInside(sourcePath, runState.destRoot)) return true;
    if (!destinationInSource.known) return false;
    return destinationInSource.path.empty() || SameOrInside(relPath, destinationInSource.path);
}

// Comparison of a selected file with the file already at its destination:
// a missing destination is the normal case of a new file; an existing one
// is not overwritten unasked when it is newer or much larger, and with E a
// destination equal in time and size is left alone.
#include <cstring>

#include "console/console.h"
#include "errors/errors.h"
#include "run/run.h"
#include "transfer/transfer.h"
#include "transfer/transfer_steps.h"

namespace {

using platform::FILETIME;
using platform::FileTimeFromUnits;
using platform::FileTimeUnits;

// Last-write times in 100-ns units.  FAT keeps them only to 2 seconds, so
// a copy there may stand up to 2 s apart from its source: a source counts
// as older than its destination only when it is more than kOlderMargin
// (2.3456789 s) older, and with E as equal in time when it lies in the
// window of kEqualWindow (4.6566665 s) that begins there, up to 2.3109876 s
// after the destination's time.
constexpr std::uint64_t kOlderMargin = 23456789;
constexpr std::uint64_t kEqualWindow = 46566665;

bool StartsWithBackupOf(const char* name) {
    return std::strlen(name) > 11 && std::strncmp(name, "Backup of ", 10) == 0;
}

// A question answered no; no answer at all (input ended) leaves the file
// behind.
int SkipFile(const std::string& sourcePath) {
    platform::Print("*****************Skipping file %s.\n", sourcePath.c_str());
    if (AnsweredForLackOfInput()) CountLeftBehind(sourcePath);
    return 1;
}

bool IsLink(platform::DWORD attributes) { return (attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// With E, equal times and sizes make two files equal; two links are equal
// only by the text they hold, and a link never equals a file.
bool EqualKinds(const platform::WIN32_FIND_DATAA* record, const platform::WIN32_FILE_ATTRIBUTE_DATA& dest,
                const std::string& sourcePath, const std::string& destPath) {
    bool link = IsLink(record->dwFileAttributes);
    if (link != IsLink(dest.dwFileAttributes)) return false;
    return !link || platform::SameLinkTarget(sourcePath.c_str(), destPath.c_str()) == 1;
}

int ExistsAtTarget(const std::string& sourcePath) {
    FinishCopiesSent();
    platform::Print("** FILE %s EXISTS AT TARGET **\n", sourcePath.c_str());
    CountLeftBehind(sourcePath);
    return 1;
}

// What the destination's file system cannot hold is not tried: a name it
// refuses is reported as the failed copy of that destination, a link gets
// one line, and either source stays, counted, with no question (asking
// again could not change the file system).  A listing says where it would
// be so.  True when the file may go on.
bool DestinationHolds(const char* relPath, const std::string& destPath, const platform::WIN32_FIND_DATAA* record,
                      const std::string& sourcePath) {
    const bool mayWrite = !HasModifier(ListOnly);
    if (platform::CanHoldNames(destPath.c_str(), runState.destRoot.size(), mayWrite) == 0) {
        const platform::SavedError refused = platform::SaveLastError();
        FinishCopiesSent();
        platform::RestoreLastError(refused);
        if (mayWrite) PrintErrorReport(5, destPath.c_str());
        else platform::Print("Destination %s cannot hold this name!! ***********SKIPPING!!\n", destPath.c_str());
    } else if (IsLink(record->dwFileAttributes) && !LinksHeldWhereLands(relPath, destPath)) {
        FinishCopiesSent();
        platform::Print("Not moving link %s: the destination cannot hold links ***********SKIPPING!!\n",
                        sourcePath.c_str());
    } else {
        return true;
    }
    CountLeftBehind(sourcePath);
    return false;
}

}  // namespace

int CompareWithDestination(const char* relPath, const platform::WIN32_FIND_DATAA* record,
                           const std::string& sourcePath) {
    // "Backup of report.doc" lands as report.doc.
    std::string destPath;
    if (!JoinPath(destPath, runState.destRoot, relPath, StartsWithBackupOf(record->cFileName))) {
        FinishCopiesSent();
        platform::Print("Destination path %s is too long!! ***********SKIPPING!!\n", destPath.c_str());
        CountLeftBehind(sourcePath);
        return 1;
    }
    // A name this run has written keeps what it got first; a copy on its
    // way there counts once it is finished.
    if (SentTo(destPath)) FinishCopiesSent();
    if (WrittenByThisRun(relPath, destPath)) return ExistsAtTarget(sourcePath);
    // No destination file: the normal case of a new file.
    platform::WIN32_FILE_ATTRIBUTE_DATA dest;
    platform::FileIdentity seen;
    if (!platform::GetPathAttributes(destPath.c_str(), &dest, &seen)) {
        platform::DWORD error = platform::GetLastError();
        if (error != platform::ERROR_FILE_NOT_FOUND && error != platform::ERROR_PATH_NOT_FOUND)
            FailWithTransferError(17, destPath.c_str());
        if (HasModifier(UpdateOnly)) {
            FinishCopiesSent();
            platform::Print("** FILE %s DOES NOT EXIST AT TARGET **\n", sourcePath.c_str());
            return 1;
        }
        if (!DestinationHolds(relPath, destPath, record, sourcePath)) return 1;
        return CopyAndRemove(relPath, sourcePath, destPath, record, nullptr, error == platform::ERROR_PATH_NOT_FOUND);
    }
    // The destination is the source itself, reached another way: it
    // already lies in the destination tree.  A pair that cannot be told
    // apart is left as it is.
    int same = platform::SameFile(sourcePath.c_str(), record, destPath.c_str(), seen);
    if (same == 1) return 1;
    if (same < 0) return SkipUnavailable(sourcePath);
    if (!MayReplaceExisting(relPath)) return ExistsAtTarget(sourcePath);
    // A name is not a file: what another source left under a spelling of
    // its own (an earlier run held this source back beside it) is never
    // replaced, nor asked about under this source's spelling.
    const std::string taken = NameTakenAtDestination(relPath, destPath, record->cFileName);
    if (!taken.empty()) {
        FinishCopiesSent();
        platform::Print("** FILE %s: ITS NAME AT TARGET IS TAKEN BY %s **\n", sourcePath.c_str(), taken.c_str());
        CountLeftBehind(sourcePath);
        return 1;
    }
    if (!DestinationHolds(relPath, destPath, record, sourcePath)) return 1;
    // A destination of 4 GiB or more is never replaced.
    if (dest.nFileSizeHigh != 0) {
        FinishCopiesSent();
        platform::Print("Destination file %s is huge!! ***********SKIPPING!!\n", destPath.c_str());
        CountLeftBehind(sourcePath);
        return 1;
    }
    // The source is older when it is more than the margin older; with E
    // equal in time when it lies in the window that begins there.
    FILETIME shifted = FileTimeFromUnits(FileTimeUnits(dest.ftLastWriteTime) - kOlderMargin);
    FILETIME upper = FileTimeFromUnits(FileTimeUnits(shifted) + kEqualWindow);
    int cmp = platform::CompareFileTime(&shifted, &record->ftLastWriteTime);
    bool equalTimes = cmp == 0 || (cmp == -1 && platform::CompareFileTime(&upper, &record->ftLastWriteTime) == 1);
    bool sameSize = dest.nFileSizeLow == record->nFileSizeLow;
    // With E, where the two disagree on a destination that keeps no
    // last-write times (a share that stamps its own at the upload), the
    // data decides: an equal file is left alone, and times that say
    // nothing ask nothing.
    int sameData = -1;
    if (HasModifier(SkipEqual) && !(equalTimes && sameSize) && !IsLink(record->dwFileAttributes) &&
        !IsLink(dest.dwFileAttributes)) {
        sameData = platform::CompareDataWhereTimesNotKept(sourcePath.c_str(), destPath.c_str(), sameSize,
                                                          !HasModifier(ListOnly));
        SayNotices();
    }
    if (sameData == 1) return DescendValue();
    // A source older than its destination is copied only when asked.
    if (cmp == 1 && sameData != 0) {
        FinishCopiesSent();
        platform::Print("Source file is older than Destination file:\n        %s\n", destPath.c_str());
        if (AskBeforeGoingOn("Do you wish to overwrite destination?") == 1) return SkipFile(sourcePath);
    }
    // Equal time and size are left alone with E.
    if (HasModifier(SkipEqual) && equalTimes && sameSize && EqualKinds(record, dest, sourcePath, destPath))
        return DescendValue();
    // A source less than half its destination's size is copied only when asked.
    if (record->nFileSizeLow < (dest.nFileSizeLow >> 1)) {
        FinishCopiesSent();
        platform::Print("Source file is 50%% or more smaller than Destination file!!\n         %s\n",
                        destPath.c_str());
        if (AskBeforeGoingOn("Do you wish to overwrite destinatiom?") == 1) return SkipFile(sourcePath);
    }
    // Whatever got here is copied.
    return CopyAndRemove(relPath, sourcePath, destPath, record, &seen, false);
}

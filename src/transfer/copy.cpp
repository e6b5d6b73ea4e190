// Copy and removal of the source.  A move is a copy followed by a delete,
// never a rename: missing destination directories are made on the way, a
// failed copy may be retried, read-only and hidden files are made normal at
// the destination, and a read-only source stays unless R is given.
//
// The copy is held under a temporary name until it may have its own.  A
// copy run names it as soon as it is finished (over nothing, or over the
// file the comparison saw, and nothing else); a move leaves that to the
// batch, which names its copies only once their data is durable and
// deletes no source before.  The data is copied in flight (flight.cpp);
// a missing destination directory is made in the file's turn, before
// its copy is sent.  A directory is made only where a file lands: one
// made ahead of a file that an answer about an earlier file then holds
// back is removed again while it is empty, and made once more in the
// file's turn.
//
// What a source's delete needs is looked at before its copy is made: a
// delete that can be seen to fail then (a file the system keeps, a
// directory the run may not write) is reported right after the file's
// transfer lines, as any failure of its own is, while only what the
// delete alone can show comes with the batch.  Whatever keeps a source
// in place, its copy takes its place before the report, so a stop at
// the report's question keeps every copy whose lines were printed.
#include "errors/errors.h"
#include "paths/paths.h"
#include "run/run.h"
#include "transfer/transfer.h"
#include "transfer/transfer_steps.h"

namespace {

bool Moving() { return !HasModifier(CopyOnly); }

// A copy run's copy is named as soon as it is held.
bool NameUnlessMoving(platform::HeldCopy* copy) {
    if (Moving()) return true;
    if (platform::PublishCopies(copy, 1, false)) {
        NoteNamed(*copy);
        return true;
    }
    platform::RestoreLastError(copy->error);
    return false;
}

bool CopyOnce(const std::string& sourcePath, platform::HeldCopy* copy) {
    return HoldCopy(sourcePath, HasModifier(AddNewOnly), copy) && NameUnlessMoving(copy);
}

// The copy made in flight, taken over: a later name of a file copied
// before becomes a link to that copy; one held back (or never sent) is
// made now.
bool TakeOverCopy(CopyJob* job) {
    if (job->redo) return CopyOnce(job->sourcePath, &job->copy);
    if (!job->copied) {
        platform::RestoreLastError(job->error);
        return false;
    }
    if (LinksToEarlierCopy(job->copy)) {
        platform::DiscardCopy(&job->copy);
        return CopyOnce(job->sourcePath, &job->copy);
    }
    return NameUnlessMoving(&job->copy);
}

// The chain of directories destPath lands in; the code of
// MakeDirectoryPath.  A path with no directory ends the run.
int MakeDirectoryOf(const std::string& destPath, std::vector<std::string>* made) {
    std::size_t slash = destPath.find_last_of('\\');
    if (slash == std::string::npos) FailWithTransferError(14, destPath.c_str());
    const DirectoryMirror mirror = {runState.destRoot, runState.sourceRoot};
    return MakeDirectoryPath(destPath.substr(0, slash).c_str(), &mirror, made);
}

// Whether MakeDirectoryOf made destPath's directory.  One the destination
// fails to make (a share that failed for a moment, a full disk) is
// reported and leaves the file that was to land in it, while the run goes
// on with the rest; a malformed path ends the run.
bool DirectoryMade(const std::string& destPath, int code) {
    if (code == kDirectoriesMade) return true;
    if (!DirectoryCallFailed(code)) FailWithTransferError(16, std::to_string(code).c_str());
    ReportDirectoryNotMade(destPath.substr(0, destPath.find_last_of('\\')), code);
    return false;
}

// A missing destination directory: make the chain, copy again.
bool CopyIntoNewDirectory(const std::string& sourcePath, platform::HeldCopy* copy, bool* retry) {
    const std::string& destPath = copy->destPath;
    if (!DirectoryMade(destPath, MakeDirectoryOf(destPath, nullptr))) return false;
    if (CopyOnce(sourcePath, copy)) return true;
    *retry = ReportTransferError(7, destPath.c_str(), copy->unreadable ? sourcePath.c_str() : nullptr);
    return false;
}

// A copy in flight that found the disk full may have found it filled by
// the copies in flight beside it: those later ones are dropped (their
// space given back, each copied again in its turn) and this one is made
// once more, as it would have been alone.
bool CopyAlone(const std::string& sourcePath, CopyJob* job) {
    if (job->redo || !FinishingCopy()) return false;
    DropLaterCopies();
    return CopyOnce(sourcePath, &job->copy);
}

// The copy made normal, where it waits or where it stands.
bool MakeCopyNormal(platform::HeldCopy* copy) {
    if (Moving()) return platform::SetCopyAttributes(copy, platform::FILE_ATTRIBUTE_NORMAL) != 0;
    return platform::SetFileAttributesA(copy->destPath.c_str(), platform::FILE_ATTRIBUTE_NORMAL) != 0;
}

// The run's own change of a source moves its change time: the delete
// checks against the time it has afterwards, provided nothing else had
// changed the source before.
bool ResetSource(const std::string& sourcePath, platform::FileIdentity* expected) {
    platform::WIN32_FILE_ATTRIBUTE_DATA data;
    platform::FileIdentity before, after;
    bool unchanged = platform::GetPathAttributes(sourcePath.c_str(), &data, &before) &&
                     platform::SameIdentity(before, *expected) &&
                     platform::CompareFileTime(&before.changeTime, &expected->changeTime) == 0;
    if (!platform::SetFileAttributesA(sourcePath.c_str(), platform::FILE_ATTRIBUTE_NORMAL)) return false;
    if (unchanged && platform::GetPathAttributes(sourcePath.c_str(), &data, &after) &&
        platform::SameIdentity(after, *expected))
        expected->changeTime = after.changeTime;
    return true;
}

// What keeps a source where it is although its copy is made: the number
// of the report to make once the copy is in its place, 0 for none.
struct Kept {
    int number;
    platform::SavedError error;
};

// Read-only and hidden files are made normal at the destination, and a
// read-only source with R at the source too; a failure keeps the source.
Kept MakeNormal(const std::string& sourcePath, platform::HeldCopy* copy, const platform::WIN32_FIND_DATAA* record) {
    if ((record->dwFileAttributes & (platform::FILE_ATTRIBUTE_READONLY | platform::FILE_ATTRIBUTE_HIDDEN)) == 0)
        return {0, {}};
    if (!MakeCopyNormal(copy)) return {13, platform::SaveLastError()};
    if (HasModifier(ResetReadOnly) && !ResetSource(sourcePath, &copy->source)) return {15, platform::SaveLastError()};
    return {0, {}};
}

// A read-only source stays unless R is given.
bool OnlyCopied(const platform::WIN32_FIND_DATAA* record) {
    return Moving() && !HasModifier(ResetReadOnly) && (record->dwFileAttributes & platform::FILE_ATTRIBUTE_READONLY);
}

// The transfer lines, and the file counts.
void CountTransfer(const char* relPath, const std::string& sourcePath, const std::string& destPath,
                   const platform::WIN32_FIND_DATAA* record) {
    platform::Print("%s --> \n", sourcePath.c_str());
    platform::Print("        --> %s\n", destPath.c_str());
    runState.doneCount += 1;
    runState.doneBytes += record->nFileSizeLow;
    NoteWritten(relPath, destPath);
}

// A listing prints what the copy would and changes nothing: with A an
// existing destination stays, and a read-only source stays unless R is
// given.
int ListTransfer(const char* relPath, const std::string& sourcePath, const std::string& destPath,
                 const platform::WIN32_FIND_DATAA* record, const platform::FileIdentity* seen) {
    if (seen != nullptr && HasModifier(AddNewOnly)) {
        platform::Print("** FILE %s EXISTS AT TARGET **\n", sourcePath.c_str());
        return 1;
    }
    CountTransfer(relPath, sourcePath, destPath, record);
    if (OnlyCopied(record)) {
        platform::Print("**** Only Copying Read Only File Above ****\n");
        return 1;
    }
    return DescendValue();
}

// The directory of a file sent in flight, made in its turn; false, the
// failure reported as for the copy made here (after the copies sent
// before are finished), when it cannot be.
bool MakeDirectoryAhead(CopyJob* job) {
    job->intoNewDirectory = true;
    return DirectoryMade(job->copy.destPath, MakeDirectoryOf(job->copy.destPath, &job->madeAhead));
}

}  // namespace

int CompleteTransfer(CopyJob* job) {
    const std::string& sourcePath = job->sourcePath;
    const std::string& destPath = job->copy.destPath;
    platform::HeldCopy* copy = &job->copy;
    // The copy: an existing destination stays with A, a missing directory is made.
    bool copied = TakeOverCopy(job);
    SayNotices();
    bool retry = false;
    // A source that could not be read is named in the report.
    auto reading = [copy, &sourcePath] { return copy->unreadable ? sourcePath.c_str() : nullptr; };
    if (!copied) {
        platform::DWORD error = platform::GetLastError();
        // A copy into a directory made for it fails as one made after it.
        bool intoNew = job->intoNewDirectory && !job->redo;
        if (error == platform::ERROR_FILE_EXISTS && !intoNew) {
            platform::Print("** FILE %s EXISTS AT TARGET **\n", sourcePath.c_str());
            CountLeftBehind(sourcePath);
            return 1;
        }
        if (error == platform::ERROR_DISK_FULL && CopyAlone(sourcePath, job)) copied = true;
        else if (error == platform::ERROR_PATH_NOT_FOUND) copied = CopyIntoNewDirectory(sourcePath, copy, &retry);
        else retry = ReportTransferError(intoNew ? 7 : 5, destPath.c_str(), reading());
    }
    // Retried for as long as the user asks.
    while (!copied && retry) {
        copied = CopyOnce(sourcePath, copy);
        if (!copied) retry = ReportTransferError(5, destPath.c_str(), reading());
    }
    if (!copied) {
        CountLeftBehind(sourcePath);
        return DescendValue();
    }
    // From here on the file counts as moved (or copied), and a stop at once
    // counts it among the moves not done.
    {
        std::unique_lock<std::mutex> listed = Moving() ? CountMoveListed() : std::unique_lock<std::mutex>();
        CountTransfer(job->relPath.c_str(), sourcePath, destPath, &job->record);
    }
    // The attributes; then the copy takes its place, in the batch when
    // moving, before any report about it, so that a stop at the report's
    // question keeps the copy whose lines were printed.
    Kept kept = MakeNormal(sourcePath, copy, &job->record);
    if (kept.number == 0 && job->undeletable.code != platform::ERROR_SUCCESS) kept = {11, job->undeletable};
    bool onlyCopied = kept.number == 0 && OnlyCopied(&job->record);
    if (onlyCopied) platform::Print("**** Only Copying Read Only File Above ****\n");
    // Taken before the batch takes the copy.
    const std::string reported = kept.number == 13 ? destPath : sourcePath;
    if (Moving()) ScheduleMove(sourcePath, copy, &job->record, kept.number == 0 && !onlyCopied);
    if (kept.number == 0) return onlyCopied ? 1 : DescendValue();
    platform::RestoreLastError(kept.error);
    ReportTransferError(kept.number, reported.c_str());
    CountLeftBehind(sourcePath);
    return DescendValue();
}

int CopyAndRemove(const char* relPath, const std::string& sourcePath, const std::string& destPath,
                  const platform::WIN32_FIND_DATAA* record, const platform::FileIdentity* seen,
                  bool newDirectory) {
    if (HasModifier(ListOnly)) return ListTransfer(relPath, sourcePath, destPath, record, seen);
    CopyJob job = {relPath, sourcePath, *record,
                   {destPath, seen != nullptr, seen != nullptr ? *seen : platform::FileIdentity{}, {}, {}, -1, {}},
                   HasModifier(AddNewOnly), false, {}, false, false, {}, false, {}};
    // What the delete will need is looked at before the copy, so that a
    // delete that cannot be is reported in the file's turn, not with its batch.
    if (Moving() && (record->dwFileAttributes & platform::FILE_ATTRIBUTE_READONLY) == 0 &&
        !platform::SourceDeletable(sourcePath.c_str()))
        job.undeletable = platform::SaveLastError();
    if (!CopiesInFlight()) {
        job.redo = true;
        return CompleteTransfer(&job);
    }
    // What is asked about the copies done comes before this file's
    // directory is made: a directory made ahead is in a copy sent, whose
    // drop removes it.
    FinishCopiesDone();
    if (newDirectory && !MakeDirectoryAhead(&job)) {
        RemoveDirectoriesMadeAhead(&job);
        CountLeftBehind(sourcePath);
        return DescendValue();
    }
    SendCopy(std::move(job));
    return DescendValue();
}

void RemoveDirectoriesMadeAhead(CopyJob* job) {
    std::vector<std::string> made = std::move(job->madeAhead);
    job->madeAhead.clear();
    for (auto level = made.rbegin(); level != made.rend(); ++level)
        if (!platform::RemoveDirectoryA(level->c_str())) return;
}

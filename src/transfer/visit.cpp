// Selection of each walked entry: every entry is counted, then the filters
// decide, in a fixed order, whether it is a file to act on; a test run
// lists it, a real run hands it to the destination comparison.
#include <cstring>

#include "pattern/pattern.h"
#include "run/run.h"
#include "text/ascii_case.h"
#include "transfer/transfer.h"
#include "transfer/transfer_steps.h"

namespace {

using platform::WIN32_FIND_DATAA;

bool Attribute(const WIN32_FIND_DATAA* record, platform::DWORD bits) {
    return (record->dwFileAttributes & bits) != 0;
}

// The filters after the pattern, in their fixed order; true when the file
// is left alone.
bool FilteredOut(const std::string& sourcePath, const char* relPath, const WIN32_FIND_DATAA* record) {
    // A file inside the destination tree is never moved again.
    if (LiesInsideDestination(sourcePath, relPath)) return true;
    if (record->nFileSizeHigh != 0) {
        FinishCopiesSent();
        platform::Print("Source file %s is huge!! ***********SKIPPING!!\n", sourcePath.c_str());
        CountLeftBehind(sourcePath);
        return true;
    }
    if (Attribute(record, platform::FILE_ATTRIBUTE_TEMPORARY | platform::FILE_ATTRIBUTE_OFFLINE)) {
        SkipUnavailable(sourcePath);
        return true;
    }
    if (Attribute(record, platform::FILE_ATTRIBUTE_SYSTEM)) {
        FinishCopiesSent();
        platform::Print("Not moving system file %s ***********SKIPPING!!\n", sourcePath.c_str());
        return true;
    }
    if (HasModifier(WrittenFrom) && platform::CompareFileTime(&record->ftLastWriteTime, &runState.notBefore) == -1)
        return true;
    if (HasModifier(WrittenBefore) &&
        platform::CompareFileTime(&record->ftLastWriteTime, &runState.notOnOrAfter) != -1)
        return true;
    return false;
}

}  // namespace

int DescendValue() { return HasModifier(SingleDirectory) ? 0 : 1; }

bool JoinPath(std::string& out, const std::string& root, const char* relPath, bool stripBackup) {
    std::string joined = root;
    if (joined.empty() || joined.back() != '\\') joined.push_back('\\');
    const char* name = relPath;
    if (stripBackup) {
        const char* slash = std::strrchr(relPath, '\\');
        if (slash != nullptr) name = slash + 1;
        joined.append(relPath, static_cast<std::size_t>(name - relPath));
        name += std::strlen(name) > 10 ? 10 : std::strlen(name);
    }
    joined.append(name);
    out = std::move(joined);
    return platform::PathLength(out) < platform::kMaxPath;
}

int VisitEntry(std::intptr_t, const char* relPath, const WIN32_FIND_DATAA* record) {
    // A run asked to stop starts no new file.
    platform::AssertOnProgramThread();
    if (platform::StopSignal() != 0) return -1;
    FinishCopiesDone();
    platform::FlushOutputWhenDue();
    const bool directory = Attribute(record, platform::FILE_ATTRIBUTE_DIRECTORY);
    if (runState.destLength != 0) NoteEntry(relPath, directory);
    // A directory of the destination inside the source is listed with the
    // files moved there before it, as a walk that moved each file in its
    // turn would find it: they are counted as visited, as such a walk counts them.
    if (directory && EntersDestination(relPath)) {
        FinishCopiesSent();
        CommitBatch();
    }
    // Every entry counts, directories included, before any filter.
    std::string name(record->cFileName);
    LowerAscii(name);
    runState.visitedBytes += record->nFileSizeLow;
    runState.visitedCount += 1;
    // A directory whose name does not match is still entered.
    if (!HasModifier(MatchAll) && !NameMatches(runState.pattern.c_str(), name.c_str())) return DescendValue();
    // Every later message names the file by its full source path.
    std::string sourcePath;
    if (!JoinPath(sourcePath, runState.sourceRoot, relPath, false)) {
        FinishCopiesSent();
        platform::Print("Path %s is too long!! ***********SKIPPING!!\n", sourcePath.c_str());
        CountLeftBehind(sourcePath);
        return 1;
    }
    // Directories are entered, never moved.
    if (directory) return DescendValue();
    // The program's own files, left by a run that was killed, are neither a
    // user's files nor worth a line each.
    if (platform::IsTemporaryName(record->cFileName)) return 1;
    if (FilteredOut(sourcePath, relPath, record)) return 1;
    // A test run only lists.
    if (runState.destLength == 0) {
        platform::Print("%s *FOUND*\n", sourcePath.c_str());
        runState.doneCount += 1;
        runState.doneBytes += record->nFileSizeLow;
        return DescendValue();
    }
    // The comparison continues with the copy.
    return CompareWithDestination(relPath, record, sourcePath);
}

// Deleting sources only after their copies are durable under their names.
//
// Making each copy durable on its own costs a flush of the file and of its
// directory per file; instead the copies of a move wait in one batch, held
// under temporary names, and are made durable and named together; only
// then is each source deleted whose copy got its name, after a check that
// it is still what the listing and the copy saw.  The batch is the one
// record of which copies wait and which sources are to go: whatever fails
// on the way, a source whose copy is not durable under its own name stays,
// and is reported with the failure's own diagnostic.  The batch is
// committed before every question and every error report of the transfer
// (report.cpp), and after the walk, so what the user sees is the state of
// the disk.  A
// process that dies meanwhile leaves the waiting sources in place: a file
// may then stand at both ends, never at neither.
//
// Hard links: a source with more than one name is recorded with its copy
// (held in the batch, or named), until all its names were met; a later
// name of the same file is held as a link to that copy where the platform
// can make one, and waits in the batch like any copy.  Only such sources
// are recorded, and only while the record holds one is a source looked
// at before its copy.
//
// Where the destination's file system rewrites its directories in place
// with no journal (NamesRewrittenInPlace), a cut while a later batch names
// its copies in a directory can take with it the names an earlier batch
// made durable there.  So on such a disk the sources wait: each batch is
// named and made durable as ever, and the sources of all of them are
// deleted after the last one, when the run writes nothing more to the
// destination.  A run that ends before (stopped at a question, or at an
// error that ends it) leaves them in place, each file at both ends.  The
// reads of their copies that the deletes make come first too, before the
// names' flush (PublishCopies).
#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "run/run.h"
#include "transfer/transfer.h"
#include "transfer/transfer_steps.h"

namespace {

constexpr std::size_t kBatchFiles = 1024;
constexpr std::uint64_t kBatchBytes = 256ull << 20;
// A batch's sources are deleted on the pool's helpers beside this thread,
// where there are at least kDeletesSpread (an unlink on a disk mounted with
// discard may take a tenth of a millisecond).
constexpr std::size_t kDeletesSpread = 64;

struct PendingMove {
    std::string sourcePath;               // the source, deleted once its copy is durable under its name
    platform::DWORD sizeHigh, sizeLow;    // the size the listing showed
    platform::FILETIME lastWrite;         // the last-write time the listing showed
    bool deleteSource;                    // false for a copy whose source stays
};

// moves[i] and copies[i] belong together; the copies lie side by side so
// that the platform names them in one call.
struct Batch {
    std::vector<PendingMove> moves;
    std::vector<platform::HeldCopy> copies;
    std::uint64_t bytes;
};

Batch batch = {{}, {}, 0};
// The batches named whose sources wait for the last one, where sourcesWait.
Batch waiting = {{}, {}, 0};
bool sourcesWait = false;

// The moves listed and not done: the batch's, and a finishing batch's
// until its sources are deleted, which is done holding deleting.
std::atomic<std::uint32_t> listedNotDone{0};
std::mutex deleting;

constexpr std::size_t kNamed = std::numeric_limits<std::size_t>::max();

// A source with more than one name whose copy this run holds or named.
struct LinkedSource {
    std::size_t held;          // its copy's place in the batch; kNamed once named
    platform::HeldCopy named;  // once named: its name and identity
    std::uint32_t namesLeft;   // its names not yet met
};

using SourceKey = std::pair<std::uint64_t, std::uint64_t>;  // volume, index
std::map<SourceKey, LinkedSource> linkedSources;

SourceKey KeyOf(const platform::FileIdentity& identity) { return {identity.volume, identity.index}; }

// The record of the file at sourcePath, end() when there is none.
std::map<SourceKey, LinkedSource>::iterator EarlierName(const std::string& sourcePath) {
    if (linkedSources.empty()) return linkedSources.end();
    platform::WIN32_FILE_ATTRIBUTE_DATA data;
    platform::FileIdentity identity;
    if (!platform::GetPathAttributes(sourcePath.c_str(), &data, &identity)) return linkedSources.end();
    return linkedSources.find(KeyOf(identity));
}

void NoteCopy(const platform::HeldCopy& copy, std::size_t held) {
    if (copy.links > 1) linkedSources.try_emplace(KeyOf(copy.source), LinkedSource{held, copy, copy.links - 1});
}

// The batch's copies that later names would link to are named now, or
// failed and are no longer there to link to.
void NoteBatchNamed(const Batch& finished) {
    for (std::size_t i = 0; i < finished.copies.size(); ++i) {
        const platform::HeldCopy& copy = finished.copies[i];
        auto entry = copy.links > 1 ? linkedSources.find(KeyOf(copy.source)) : linkedSources.end();
        if (entry == linkedSources.end() || entry->second.held != i) continue;
        if (copy.error.code != platform::ERROR_SUCCESS) linkedSources.erase(entry);
        else entry->second = {kNamed, copy, entry->second.namesLeft};
    }
}

// Deleting one link of a file changes the others' change time: the later
// moves of the same file in this batch check against the time it has now.
void FollowLinkDeleted(Batch* finished, std::size_t deleted) {
    const platform::FileIdentity& gone = finished->copies[deleted].source;
    for (std::size_t j = deleted + 1; j < finished->moves.size(); ++j) {
        platform::FileIdentity& other = finished->copies[j].source;
        if (!platform::SameIdentity(other, gone) || platform::CompareFileTime(&other.changeTime, &gone.changeTime) != 0)
            continue;
        platform::WIN32_FILE_ATTRIBUTE_DATA data;
        platform::FileIdentity now;
        if (platform::GetPathAttributes(finished->moves[j].sourcePath.c_str(), &data, &now) &&
            platform::SameIdentity(now, other))
            other.changeTime = now.changeTime;
    }
}

// False, last error set, when the source must stay (under *keptAs where
// another file took its name meanwhile).
bool DeleteSource(Batch* finished, std::size_t i, std::string* keptAs) {
    const PendingMove& move = finished->moves[i];
    if (!platform::DeleteCopiedSource(move.sourcePath.c_str(), finished->copies[i], move.sizeHigh, move.sizeLow,
                                      move.lastWrite, keptAs))
        return false;
    FollowLinkDeleted(finished, i);
    return true;
}

// Two of the batch's sources are names of one file (by identity: the
// Windows build cannot count a file's names).
bool SharesAFile(const Batch& finished) {
    std::vector<SourceKey> keys;
    for (const platform::HeldCopy& copy : finished.copies) keys.push_back(KeyOf(copy.source));
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// What became of one source: it stays although it was to go, why, and
// where when not under its name.
struct Outcome {
    bool stays;
    platform::SavedError error;
    std::string keptAs;
};

// Each source of the batch whose copy got its name is deleted; outcome[i]
// tells what became of moves[i]'s source.
// Deleting one name of a file changes what the batch expects of its other
// names (FollowLinkDeleted), so a batch where two sources are one file
// deletes in order, on this thread; so does the test seam, whose uses are
// to come in one order.
std::vector<Outcome> DeleteSources(Batch* finished) {
    platform::AssertOnProgramThread();
    std::vector<Outcome> outcome(finished->moves.size(), Outcome{false, {}, {}});
    auto deleteFrom = [finished, &outcome](std::size_t first, std::size_t step) {
        for (std::size_t i = first; i < finished->moves.size(); i += step) {
            std::string keptAs;
            if (finished->copies[i].error.code == platform::ERROR_SUCCESS && finished->moves[i].deleteSource &&
                !DeleteSource(finished, i, &keptAs))
                outcome[i] = {true, platform::SaveLastError(), keptAs};
        }
    };
    bool alone = finished->moves.size() < kDeletesSpread || platform::OneAtATime() || SharesAFile(*finished);
    unsigned helpers = alone ? 0 : platform::kHelperThreads;
    platform::RunSpread(helpers, [&deleteFrom, helpers](unsigned part) { deleteFrom(part, helpers + 1); });
    return outcome;
}

}  // namespace

// The copies in flight hold open files too.
std::size_t BatchLimit() { return std::min(kBatchFiles, platform::MaxHeldCopies() - kCopiesInFlight); }

// By identity alone: the earlier name may be gone by now (moved), leaving
// this one the file's only name.
bool LinksToEarlierCopy(const platform::HeldCopy& copy) {
    return !linkedSources.empty() && linkedSources.count(KeyOf(copy.source)) != 0;
}

bool HoldCopy(const std::string& sourcePath, bool failIfExists, platform::HeldCopy* copy) {
    auto earlier = EarlierName(sourcePath);
    bool linked = false;
    if (earlier != linkedSources.end()) {
        const LinkedSource& source = earlier->second;
        const platform::HeldCopy& of = source.held == kNamed ? source.named : batch.copies[source.held];
        linked = platform::LinkToHeld(sourcePath.c_str(), failIfExists, of, copy) != 0;
    }
    if (linked) {
        if (--earlier->second.namesLeft == 0) linkedSources.erase(earlier);
        return true;
    }
    if (!platform::CopyToHeld(sourcePath.c_str(), failIfExists, copy)) return false;
    // A copy of its own: later names link to it, not to one that no longer fits.
    if (earlier != linkedSources.end()) linkedSources.erase(earlier);
    return true;
}

void NoteNamed(const platform::HeldCopy& copy) { NoteCopy(copy, kNamed); }

void ScheduleMove(const std::string& sourcePath, platform::HeldCopy* copy, const platform::WIN32_FIND_DATAA* record,
                  bool deleteSource) {
    NoteCopy(*copy, batch.copies.size());
    batch.moves.push_back({sourcePath, record->nFileSizeHigh, record->nFileSizeLow, record->ftLastWriteTime,
                           deleteSource});
    batch.copies.push_back(std::move(*copy));
    batch.bytes += (std::uint64_t{record->nFileSizeHigh} << 32) | record->nFileSizeLow;
    listedNotDone = static_cast<std::uint32_t>(waiting.moves.size() + batch.moves.size());
    if (batch.moves.size() >= BatchLimit() || batch.bytes >= kBatchBytes) CommitBatch();
}

namespace {

// A copy of the batch that could not be finished or named.
KeptSource CopyFailed(const Batch& finished, std::size_t i) {
    const platform::HeldCopy& copy = finished.copies[i];
    return {finished.moves[i].sourcePath, copy.error, {}, copy.destPath, finished.moves[i].sizeLow};
}

// The named batch's sources that are to go are deleted.
void DeleteAndReport(Batch* finished) {
    std::vector<Outcome> deleted;
    {
        std::lock_guard<std::mutex> hold(deleting);
        deleted = DeleteSources(finished);
        listedNotDone = static_cast<std::uint32_t>(waiting.moves.size());
    }
    std::vector<KeptSource> kept;
    for (std::size_t i = 0; i < finished->moves.size(); ++i) {
        if (finished->copies[i].error.code != platform::ERROR_SUCCESS)
            kept.push_back(CopyFailed(*finished, i));
        else if (deleted[i].stays)
            kept.push_back({finished->moves[i].sourcePath, deleted[i].error, deleted[i].keptAs, {}, 0});
    }
    if (!kept.empty()) ReportKeptSources(kept);
}

// The named batch's sources that are to go join the ones waiting for the
// last batch; its copies that failed are reported now.
void WaitWithSources(Batch* finished) {
    std::vector<KeptSource> kept;
    {
        std::lock_guard<std::mutex> hold(deleting);
        for (std::size_t i = 0; i < finished->moves.size(); ++i) {
            if (finished->copies[i].error.code != platform::ERROR_SUCCESS) {
                kept.push_back(CopyFailed(*finished, i));
            } else if (finished->moves[i].deleteSource) {
                waiting.moves.push_back(finished->moves[i]);
                waiting.copies.push_back(finished->copies[i]);
            }
        }
        listedNotDone = static_cast<std::uint32_t>(waiting.moves.size());
    }
    if (!kept.empty()) ReportKeptSources(kept);
}

}  // namespace

void PrepareBatches() {
    sourcesWait = !HasModifier(ListOnly) && platform::NamesRewrittenInPlace(runState.destRoot.c_str());
}

// Every source is dealt with before the first report: a stop at its
// question then leaves no deletion undone and no failure unreported, but
// for the sources waiting for the last batch.
void CommitBatch() {
    // The moves sent before join the batch first.
    FinishCopiesSent();
    if (batch.moves.empty()) return;
    // Taken out first: a report below may commit the batch again.
    Batch finished = std::move(batch);
    batch = {{}, {}, 0};
    // Making the copies durable may take long: what was printed about
    // them is written out first.
    platform::FlushOutput();
    platform::PublishCopies(finished.copies.data(), finished.copies.size(), true, sourcesWait);
    SayNotices();
    NoteBatchNamed(finished);
    if (sourcesWait) WaitWithSources(&finished);
    else DeleteAndReport(&finished);
}

// The last batch is named: the sources that waited go, in one batch, so
// that the names of one file in several batches are deleted in order.
void EndTransfers() {
    CommitBatch();
    SayNotices();
    if (waiting.moves.empty()) return;
    Batch last = std::move(waiting);
    waiting = {{}, {}, 0};
    DeleteAndReport(&last);
}

// The process ends right after: deleting stays held, so that no source
// goes between the count and the end.
bool MovesListedNotDone(std::uint32_t* listed) {
    if (!deleting.try_lock()) return false;
    *listed = listedNotDone;
    return true;
}

// A move's lines are printed holding this: it counts as listed and not
// done from before its first line, and the last words come before the
// lines or after both, never between.
std::unique_lock<std::mutex> CountMoveListed() {
    std::unique_lock<std::mutex> hold(deleting);
    listedNotDone = static_cast<std::uint32_t>(waiting.moves.size() + batch.moves.size() + 1);
    return hold;
}

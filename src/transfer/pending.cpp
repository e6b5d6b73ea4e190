// Deleting sources only after their copies are durable.
//
// Making each copy durable on its own costs a flush of the file and of its
// directory per file; instead copied sources wait in a batch, the batch's
// copies are made durable together, and only then is each source deleted,
// after a check that it is still what the listing showed.  The batch is
// finished before every question and every error report of the transfer,
// and after the walk, so what the user sees is the state of the disk.  A
// process that dies meanwhile leaves the waiting sources in place: a file
// may then stand at both ends, never at neither.
#include <utility>
#include <vector>

#include "console/console.h"
#include "errors/errors.h"
#include "run/run.h"
#include "transfer/transfer.h"
#include "transfer/transfer_steps.h"

namespace {

constexpr std::size_t kBatchFiles = 1024;
constexpr std::uint64_t kBatchBytes = 256ull << 20;

struct PendingMove {
    std::string sourcePath;               // the source, deleted once the copy is durable
    std::string destPath;                 // its copy
    platform::DWORD sizeHigh, sizeLow;    // the size the listing showed
    platform::FILETIME lastWrite;         // the last-write time the listing showed
    bool deleteSource;                    // false for a copy whose source stays
};

std::vector<PendingMove> batch;
std::uint64_t batchBytes = 0;

bool StillAsListed(const PendingMove& move) {
    platform::WIN32_FILE_ATTRIBUTE_DATA now;
    if (!platform::GetPathAttributes(move.sourcePath.c_str(), &now)) return false;
    if (now.nFileSizeHigh == move.sizeHigh && now.nFileSizeLow == move.sizeLow &&
        platform::CompareFileTime(&now.ftLastWriteTime, &move.lastWrite) == 0)
        return true;
    platform::SetLastError(platform::ERROR_FILE_INVALID);
    return false;
}

void DeleteSource(const PendingMove& move) {
    if (!StillAsListed(move) || !platform::DeleteFileA(move.sourcePath.c_str()))
        ReportError(11, move.sourcePath.c_str());
}

void Schedule(const std::string& sourcePath, const std::string& destPath, const platform::WIN32_FIND_DATAA* record,
              bool deleteSource) {
    batch.push_back({sourcePath, destPath, record->nFileSizeHigh, record->nFileSizeLow, record->ftLastWriteTime,
                     deleteSource});
    batchBytes += (std::uint64_t{record->nFileSizeHigh} << 32) | record->nFileSizeLow;
    if (batch.size() >= kBatchFiles || batchBytes >= kBatchBytes) FinishPendingMoves();
}

}  // namespace

void ScheduleSourceDelete(const std::string& sourcePath, const std::string& destPath,
                          const platform::WIN32_FIND_DATAA* record) {
    Schedule(sourcePath, destPath, record, true);
}

void ScheduleKeptCopy(const std::string& sourcePath, const std::string& destPath,
                      const platform::WIN32_FIND_DATAA* record) {
    Schedule(sourcePath, destPath, record, false);
}

void FinishPendingMoves() {
    if (batch.empty()) return;
    // Taken out first: a report below may finish the batch again.
    std::vector<PendingMove> moves = std::move(batch);
    batch.clear();
    batchBytes = 0;
    std::vector<std::string> dests;
    dests.reserve(moves.size());
    for (const PendingMove& move : moves) dests.push_back(move.destPath);
    if (!platform::MakeDurable(dests.data(), dests.size())) {
        platform::DWORD error = platform::GetLastError();
        for (const PendingMove& move : moves) {
            platform::SetLastError(error);
            ReportError(11, move.sourcePath.c_str());
        }
        return;
    }
    for (const PendingMove& move : moves)
        if (move.deleteSource) DeleteSource(move);
}

void FinishTransfers() { FinishPendingMoves(); }

int AskBeforeGoingOn(const char* question) {
    FinishPendingMoves();
    return AskYesNo(question);
}

bool ReportTransferError(int number, const char* text) {
    // The report's diagnostic is the failure's own, not what finishing the
    // batch left behind.
    platform::DWORD error = platform::GetLastError();
    FinishPendingMoves();
    platform::SetLastError(error);
    return ReportError(number, text);
}

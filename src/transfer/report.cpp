// The transfer's reports and questions, and the order of the steps before
// each of them:
//  1. Commit the batch: its copies named and their sources deleted, so
//     that what the user sees is the state of the disk, and a stop at the
//     question leaves no deletion undone and no failure unreported.
//  2. Settle the copies in flight: from the walk, every copy sent is
//     finished, its lines printed before the report; while a copy is
//     being finished (the report is about it, or about the batch it
//     filled), the later copies are dropped, to be copied again in their
//     turn after the answer, so no later file is taken before it.
//  3. Restore the error: the report's diagnostic is the failure's own,
//     not what steps 1 and 2 left behind.
//  4. Ask: the report is printed and its question asked.
// The transfer's other lines come in the walk's order as well: where the
// transfer prints a line of its own, the copies sent before are finished
// first (FinishCopiesSent).
#include <string>

#include "console/console.h"
#include "errors/errors.h"
#include "run/run.h"
#include "transfer/transfer_steps.h"

namespace {

void SettleCopiesInFlight() {
    if (FinishingCopy()) DropLaterCopies();
    else FinishCopiesSent();
}

// Steps 1 to 3 before a report; the caller then asks.
void PrepareReport() {
    platform::SavedError error = platform::SaveLastError();
    CommitBatch();
    SettleCopiesInFlight();
    platform::RestoreLastError(error);
}

}  // namespace

int AskBeforeGoingOn(const char* question) {
    // A listing goes on as after a yes, having said where it would ask.
    if (HasModifier(ListOnly)) {
        platform::Print("        Not asked: listing only.\n");
        return 0;
    }
    CommitBatch();
    SettleCopiesInFlight();
    return AskYesNo(question);
}

void FailWithTransferError(int number, const char* text) {
    PrepareReport();
    FailWithError(number, text);
}

bool ReportTransferError(int number, const char* text, const char* reading) {
    PrepareReport();
    return ReportError(number, text, reading);
}

void SayNotices() {
    std::string line;
    if (!platform::TakeNotice(&line)) return;
    // After the lines of the copies sent before.
    FinishCopiesSent();
    do platform::Print("%s", line.c_str());
    while (platform::TakeNotice(&line));
}

void ReportDirectoryNotMade(const std::string& directory, int code) {
    PrepareReport();
    PrintErrorReport(16, std::to_string(code).c_str());
    platform::Print("       for %s\n", platform::HostPath(directory.c_str()).c_str());
    AskWhetherToStop();
}

// Called by the commit of step 1 itself, its batch already out of the
// way; each report keeps its own failure's diagnostic.
void ReportKeptSources(const std::vector<KeptSource>& kept) {
    SettleCopiesInFlight();
    for (const KeptSource& source : kept) {
        platform::RestoreLastError(source.error);
        if (!source.copyFailedAt.empty()) {
            PrintErrorReport(5, source.copyFailedAt.c_str());
            runState.doneCount -= 1;
            runState.doneBytes -= source.sizeLow;
        } else {
            PrintErrorReport(11, source.sourcePath.c_str());
        }
        if (!source.keptAs.empty())
            platform::Print("       Its name was taken meanwhile: it is kept as %s\n", source.keptAs.c_str());
        CountLeftBehind(source.sourcePath);
    }
    AskWhetherToStop();
}

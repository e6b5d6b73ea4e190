// The files a run leaves where they were for a reason other than a
// person's answer: a failed copy, delete or reset, a name it may not take,
// a file too large or unavailable, a directory it cannot read, a question
// that input ended at.  Each is named in a line where it happens and
// counted here; a run that counted any ends with its own status and a
// last line that says how many.
#include <set>
#include <string>

#include "errors/errors.h"
#include "run/run.h"
#include "walk/walk.h"
#include "transfer/transfer.h"
#include "transfer/transfer_steps.h"

namespace {

std::set<std::string> counted;  // the paths counted so far

}  // namespace

void CountLeftBehind(const std::string& path) {
    if (runState.destLength == 0 || HasModifier(ListOnly) || !counted.insert(path).second) return;
    runState.leftCount += 1;
}

void NoteUnreadableDirectory(std::intptr_t, const char* relPath) {
    std::string why = LastErrorText();
    std::string path = runState.sourceRoot;
    if (relPath[0] != '\0') JoinPath(path, runState.sourceRoot, relPath, false);
    FinishCopiesSent();
    platform::Print("Directory %s cannot be read: %s ***********SKIPPING!!\n", path.c_str(), why.c_str());
    CountLeftBehind(path);
}

void NoteRefusedPath(std::intptr_t context, const char* relPath) {
    FinishCopiesSent();
    NameRefusedPath(context, relPath);
}

int SkipUnavailable(const std::string& sourcePath) {
    FinishCopiesSent();
    platform::Print("Data in file %s in unavailable!! ***********SKIPPING!!\n", sourcePath.c_str());
    CountLeftBehind(sourcePath);
    return 1;
}

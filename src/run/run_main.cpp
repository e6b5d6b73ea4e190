// The main routine: argument dispatch, the checks of a run in their fixed
// order, the walk, and the summary line.
//
// The source directory is made absolute against the start directory before
// the walk, so that the full source paths still name the files once the
// program has changed into the source.
#include <cstring>
#include <string>

#include "console/console.h"
#include "errors/errors.h"
#include "paths/paths.h"
#include "pattern/pattern.h"
#include "run/run.h"
#include "run/run_steps.h"
#include "text/ascii_case.h"
#include "transfer/transfer.h"
#include "walk/walk.h"

RunState runState;

namespace {

bool IsSwitch(const char* argument) { return argument[0] == '-' || argument[0] == '/'; }

// The start directory, read once; a directory too long to read is refused
// like an unreadable one.
const std::string& StartDirectory() {
    if (runState.startDirectory.empty() && !ReadCurrentDirectory(&runState.startDirectory)) FailWithError(9);
    return runState.startDirectory;
}

// The source directory, absolute.
void TakeSourceRoot(const char* argument) {
    // An empty source names no directory: left empty, changing into it
    // before the walk fails (error 1), where made absolute it would be the
    // start directory.
    if (argument[0] == '\0') return;
    if (std::strcmp(argument, ".") == 0) runState.sourceRoot = StartDirectory();
    else runState.sourceRoot = AbsoluteSourcePath(argument, StartDirectory());
    LowerDriveLetter(runState.sourceRoot);
}

// The pattern: a bare name, well formed where it has wildcards, kept
// folded to lower case; "*.*" selects every name.
void TakePattern(const char* argument) {
    CheckPathParts(argument, NoDirectory);
    int code = 0;
    if (HasWildcards(argument) && !ValidatePattern(argument, &code)) FailWithError(2, std::to_string(code).c_str());
    runState.pattern = argument;
    LowerAscii(runState.pattern);
    if (runState.pattern == "*.*") runState.modifiers |= MatchAll;
}

// The destination, checked; it is made only once every check of the
// start has passed (MakeDestination).
void TakeDestination(const char* argument) {
    CheckPathParts(argument, NeedDriveAndDirectory | NoExtension);
    runState.destRoot = argument;
    LowerDriveLetter(runState.destRoot);
    runState.destLength = static_cast<std::uint32_t>(runState.destRoot.size());
}

// The current directory is the source root for the whole walk.
void EnterSource() {
    if (!platform::SetCurrentDirectoryA(runState.sourceRoot.c_str())) FailWithError(1, runState.sourceRoot.c_str());
}

// The destination's starting directory exists afterwards, unless the run
// only lists; the current directory is the source root again.
void MakeDestination() {
    if (runState.destLength == 0 || HasModifier(ListOnly)) return;
    if (!platform::SetCurrentDirectoryA(runState.destRoot.c_str())) {
        // The starting directory itself mirrors the source root.
        const DirectoryMirror mirror = {runState.destRoot, runState.sourceRoot};
        int code = MakeDirectoryPath(runState.destRoot.c_str(), &mirror);
        if (code != 0) FailWithError(12, std::to_string(code).c_str());
    }
    EnterSource();
}

// One date bound, for switch B or D.
int TakeDateBound(char letter, int first, int argc, char** argv, platform::FILETIME* bound) {
    const char* value = FindModifierValue(letter, first, argc, argv);
    const char name[2] = {letter, '\0'};
    if (value == nullptr) FailWithError(18, name);
    return ParseDateBound(value, bound);
}

void TakeModifiers(int first, int argc, char** argv) {
    runState.modifiers = ParseModifiers(runState.modifiers, first, argc, argv);
    int dateCode = 0;
    if (HasModifier(WrittenFrom)) dateCode = TakeDateBound('D', first, argc, argv, &runState.notBefore);
    if (HasModifier(WrittenBefore) && dateCode == 0)
        dateCode = TakeDateBound('B', first, argc, argv, &runState.notOnOrAfter);
    if (dateCode == 7) FailWithError(19);
    if (dateCode != 0) FailWithError(20, std::to_string(dateCode).c_str());
    if (HasModifier(DryRun)) runState.modifiers |= ListOnly;
}

// The one long option among the switches, --dry-run, is the switch /l.
void TakeLongOptions(int first, int argc, char** argv) {
    static char listOnly[] = "/L";
    for (int i = first; i < argc; ++i)
        if (std::strcmp(argv[i], "--dry-run") == 0) argv[i] = listOnly;
}

void PrintSummary() {
    std::string visited = std::to_string(runState.visitedBytes / 1024) + "K";
    std::string done = runState.doneBytes > 7000 ? std::to_string(runState.doneBytes / 1024) + "K"
                                                 : std::to_string(runState.doneBytes) + " bytes";
    GroupThousands(visited);
    GroupThousands(done);
    const char* verb = runState.destLength == 0 || HasModifier(ListOnly) ? "found"
                       : HasModifier(CopyOnly)                             ? "copied"
                                                                           : "moved";
    platform::Print("\nOut of %u files (%s), %u files with %s were %s.\n", runState.visitedCount, visited.c_str(),
                    runState.doneCount, done.c_str(), verb);
}

// What a run that has to stop says, when it starts and when it is stopped
// at once; the second is called on a thread of the platform's own.
constexpr char kStopNotice[] = "Stopping: finishing the files in hand (Ctrl-C again stops at once).\n";

bool StoppedAtOnce(std::string* words) {
    std::uint32_t listed = 0;
    if (!MovesListedNotDone(&listed)) return false;
    if (listed != 0)
        *words = "Stopped at once: the last " + std::to_string(listed) +
                 " files listed above were not moved; their sources are in place.\n";
    return true;
}

int Run(int argc, char** argv) {
    TakeLongOptions(3, argc, argv);
    TakeSourceRoot(argv[1]);
    TakePattern(argv[2]);
    bool hasDestination = argc > 3 && !IsSwitch(argv[3]);
    if (hasDestination) TakeDestination(argv[3]);
    if (argc > 4 || (argc > 3 && !hasDestination)) TakeModifiers(hasDestination ? 4 : 3, argc, argv);
    // Nothing is made before the start's last check, that the source can
    // be entered.
    EnterSource();
    MakeDestination();
    // Before the transfer starts threads of its own, so that a stop comes
    // to the thread that takes stops.
    platform::CatchStopSignals(kStopNotice, StoppedAtOnce);
    PrepareTransfers();
    WalkTree("*.*", 0, VisitEntry, NoteUnreadableDirectory, NoteRefusedPath);
    EndTransfers();
    // A run stopped by a signal ends as the signal would have ended it;
    // one that reached its end says whether it left files behind.
    int status = platform::StopSignal() != 0 ? ExitForSignal(platform::StopSignal())
                 : runState.leftCount != 0   ? ExitLeftBehind
                                             : ExitNormal;
    if (runState.doneCount != 0) PrintSummary();
    if (runState.leftCount != 0)
        platform::Print("%sNot transferred: %u files, each named above.\n", runState.doneCount != 0 ? "" : "\n",
                        runState.leftCount);
    return status;
}

}  // namespace

int RunMain(int argc, char** argv) {
    if (argc <= 1) ShowHelp();
    if (argc == 2) {
        // The two long options every command-line user reaches for first;
        // as switches they would be the bad switch "-".
        if (std::strcmp(argv[1], "--help") == 0) {
            PrintCommandLineUsage();
            return ExitNormal;
        }
        if (std::strcmp(argv[1], "--version") == 0) {
            PrintVersion();
            return ExitNormal;
        }
        TakeLongOptions(1, argc, argv);
        runState.modifiers = ParseModifiers(0, 1, argc, argv);
        if (HasModifier(EndAtOnce)) return ExitNormal;
        ShowHelp();
    }
    return Run(argc, argv);
}

void GroupThousands(std::string& text) {
    if (text.size() < 4 || text.size() > 64) return;
    std::string reversed;
    int digits = 0;
    for (std::size_t i = text.size(); i-- > 0;) {
        if (digits == 3) {
            reversed.push_back(',');
            digits = 0;
        }
        reversed.push_back(text[i]);
        if (text[i] >= '0' && text[i] <= '9') ++digits;
    }
    text.assign(reversed.rbegin(), reversed.rend());
}

// Moves and copies with a destination: one table of scenarios, each a
// small tree at both ends, the switches, the keys typed, faults injected,
// and the output, exit status and files expected at both ends afterwards.
// Each row is a test of its own on each build, run as it is and as a
// listing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <tuple>

#include "harness.h"

namespace {

using e2e::File;
using e2e::Join;
using e2e::kTime;
using e2e::Moved;
using e2e::RunOptions;
using e2e::Summary;

// A temporary file of a run that no longer lives, its check included.
constexpr char kLeftover[] = ".kelvor-0123456789abcdef-fedcba9876543210-7790cb4c.tmp";

struct Scenario {
    const char* name;
    std::vector<File> source;              // made under src/
    std::vector<File> dest;                // made under dst/ beforehand
    std::vector<std::string> switches;
    std::string keys;                      // key presses on standard input
    std::string faults;                    // KELVOR_FAULTS for the build with the fault seam
    int status;
    std::vector<std::string> output;       // {S} is the source root, {D} the destination root
    std::vector<std::string> sourceAfter;  // files left under src/, "(ro)" for read-only ones
    std::vector<std::string> destAfter;    // files under dst/; "name [windows]" only on the Windows build
};

// A row is named by its name, in test names and in what a failure prints.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

constexpr char kWindowsOnly[] = " [windows]";
constexpr char kNativeOnly[] = "[native]";  // an output line that only the native build prints

const std::string kYes = "Type y for Yes or n for No:  y";
const std::string kNo = "Type y for Yes or n for No:  n";

// The lines after a numbered error's own: the diagnostic, whose text is
// the platform's, and natively the host path of what the report names
// ({HS} and {HD} are the host's source and destination roots).
std::vector<std::string> Diagnostic(int error, int location, const std::string& hostPath) {
    return {"Error: " + std::to_string(error) + " at location " + std::to_string(location), "*",
            kNativeOnly + std::string("       for ") + hostPath};
}

// The last line of a run that left files where they were.
std::string LeftBehind(int files) {
    return "Not transferred: " + std::to_string(files) + " files, each named above.";
}

std::vector<std::string> Question(const std::string& question, const std::string& answer) {
    return {question, answer, ""};
}

std::vector<std::string> StopQuestion(const std::string& answer) {
    return Join({{""}, Question("Do you wish to stop KELVOR?", answer)});
}

// Enough files after a failing one that some are in flight when it fails.
constexpr int kLaterFiles = 40;

const std::vector<std::string>& LaterNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        // Appended piece by piece: GCC 12 warns falsely on a chain of string additions.
        for (int i = 0; i < kLaterFiles; ++i) all.push_back(std::string("c").append(std::to_string(100 + i)).append(".txt"));
        return all;
    }();
    return names;
}

std::vector<File> Later() {
    std::vector<File> files;
    for (const std::string& name : LaterNames()) files.push_back({name, "c"});
    return files;
}

std::vector<std::string> LaterMoved() {
    std::vector<std::string> lines;
    for (const std::string& name : LaterNames()) {
        std::vector<std::string> pair = Moved(name, name);
        lines.insert(lines.end(), pair.begin(), pair.end());
    }
    return lines;
}

std::vector<std::string> LaterAfter() {
    std::vector<std::string> names;
    for (const std::string& name : LaterNames()) names.push_back(std::string(name).append("=c"));
    return names;
}

// The later files again, each in a directory of its own that the
// destination does not have yet.
std::vector<File> LaterInNewDirectories() {
    std::vector<File> files;
    for (const std::string& name : LaterNames())
        files.push_back({std::string("d").append(name, 1, 3).append("/").append(name), "c"});
    return files;
}

std::vector<std::string> LaterInNewDirectoriesAfter() {
    std::vector<std::string> names;
    for (const File& file : LaterInNewDirectories()) {
        names.push_back(file.rel.substr(0, file.rel.find('/') + 1));
        names.push_back(file.rel + "=c");
    }
    return names;
}

std::vector<File> Files(std::initializer_list<std::vector<File>> parts) {
    std::vector<File> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::vector<std::string> Names(std::initializer_list<std::vector<std::string>> parts) { return Join(parts); }

const std::vector<Scenario>& Scenarios() {
    static const std::vector<Scenario> table = {
        // A copy that fails among copies in flight (its destination read-only,
        // no fault: the shipped program): its report comes in its turn, the
        // later files after the answer; a stop there leaves none of them.
        {"FailedCopyAmongCopiesInFlightIsReportedInTurn",
         Files({{{"a.txt", "a"}, {"b.txt", "bb"}}, Later()}), {{"b.txt", "b", kTime - 100, 0, true}}, {"/c"}, "nn", "", 4,
         Join({Moved("a.txt", "a.txt"), Join({{"E005: File copy failed for {D}\\b.txt."}, Diagnostic(5, 5, "{HD}/b.txt")}),
               StopQuestion(kNo), Join({{""}, Question("Do you wish to retry the copy?", kNo)}), LaterMoved(),
               {"", Summary(2 + kLaterFiles, 1 + kLaterFiles, std::to_string(1 + kLaterFiles) + " bytes", "copied"), LeftBehind(1)}}),
         Names({{"a.txt=a", "b.txt=bb"}, LaterAfter()}), Names({{"a.txt=a", "b.txt=b (ro)"}, LaterAfter()})},
        {"StopAtACopyThatFailedInFlightTakesNoLaterFile",
         Files({{{"a.txt", "a"}, {"b.txt", "bb"}}, Later()}), {{"b.txt", "b", kTime - 100, 0, true}}, {}, "y", "", 2,
         Join({Moved("a.txt", "a.txt"), Join({{"E005: File copy failed for {D}\\b.txt."}, Diagnostic(5, 5, "{HD}/b.txt")}),
               StopQuestion(kYes)}),
         Names({{"b.txt=bb"}, LaterAfter()}), {"a.txt=a", "b.txt=b (ro)"}},
        // Their directories are made before their copies are sent: a stop
        // that takes none of them leaves none of their directories.
        {"StopAtACopyThatFailedInFlightLeavesNoLaterDirectory",
         Files({{{"a.txt", "a"}, {"b.txt", "bb"}}, LaterInNewDirectories()}), {{"b.txt", "b", kTime - 100, 0, true}}, {},
         "y", "", 2,
         Join({Moved("a.txt", "a.txt"), Join({{"E005: File copy failed for {D}\\b.txt."}, Diagnostic(5, 5, "{HD}/b.txt")}),
               StopQuestion(kYes)}),
         Names({{"b.txt=bb"}, LaterInNewDirectoriesAfter()}), {"a.txt=a", "b.txt=b (ro)"}},
        {"PlainMoveMakesTheChainWhereAFileLands",
         {{"a.txt", "aa"}, {"sub/deep/b.txt", "bbb"}, {"empty/keep/", ""}}, {}, {}, "", "", 0,
         Join({Moved("a.txt", "a.txt"), Moved("sub\\deep\\b.txt", "sub\\deep\\b.txt"),
               {"", Summary(6, 2, "5 bytes", "moved")}}),
         {"empty/", "empty/keep/", "sub/", "sub/deep/"}, {"a.txt", "sub/", "sub/deep/", "sub/deep/b.txt"}},
        {"EqualDestinationIsOverwrittenWithoutE",
         {{"a.txt", "new"}}, {{"a.txt", "old"}}, {}, "", "", 0,
         Join({Moved("a.txt", "a.txt"), {"", Summary(1, 1, "3 bytes", "moved")}}), {}, {"a.txt=new"}},
        {"CopyRunReplacesAnExistingFileAndAddsANewOne",
         {{"a.txt", "new"}, {"b.txt", "b"}}, {{"a.txt", "old"}}, {"/c"}, "", "", 0,
         Join({Moved("a.txt", "a.txt"), Moved("b.txt", "b.txt"), {"", Summary(2, 2, "4 bytes", "copied")}}),
         {"a.txt=new", "b.txt=b"}, {"a.txt=new", "b.txt=b"}},
        {"CopyRunWithAKeepsAnExistingFile",
         {{"a.txt", "new"}, {"b.txt", "b"}}, {{"a.txt", "old"}}, {"/c", "/a"}, "", "", 4,
         Join({{"** FILE {S}\\a.txt EXISTS AT TARGET **"}, Moved("b.txt", "b.txt"),
               {"", Summary(2, 1, "1 bytes", "copied"), LeftBehind(1)}}),
         {"a.txt=new", "b.txt=b"}, {"a.txt=old", "b.txt=b"}},
        {"EqualDestinationIsLeftAloneWithE",
         {{"a.txt", "new"}}, {{"a.txt", "old"}}, {"/e"}, "", "", 0, {}, {"a.txt=new"}, {"a.txt=old"}},
        {"TwoSecondsNewerCountsAsEqualWithE",
         {{"a.txt", "new", kTime + 2}}, {{"a.txt", "old"}}, {"/e"}, "", "", 0, {}, {"a.txt=new"}, {"a.txt=old"}},
        {"TwoPointFourSecondsOlderAsksFirstWithE",
         {{"a.txt", "new", kTime - 3, 600000000}}, {{"a.txt", "old"}}, {"/e"}, "n", "", 0,
         Join({{"Source file is older than Destination file:", "        {D}\\a.txt"},
               Question("Do you wish to overwrite destination?", kNo), {"*****************Skipping file {S}\\a.txt."}}),
         {"a.txt=new"}, {"a.txt=old"}},
        {"OlderSourceOverwritesWhenTheUserSaysYes",
         {{"a.txt", "new", kTime - 100}}, {{"a.txt", "old"}}, {}, "y", "", 0,
         Join({{"Source file is older than Destination file:", "        {D}\\a.txt"},
               Question("Do you wish to overwrite destination?", kYes), Moved("a.txt", "a.txt"),
               {"", Summary(1, 1, "3 bytes", "moved")}}),
         {}, {"a.txt=new"}},
        {"ExactlyHalfTheSizeIsNotQuestioned",
         {{"a.txt", "12"}}, {{"a.txt", "1234"}}, {}, "", "", 0,
         Join({Moved("a.txt", "a.txt"), {"", Summary(1, 1, "2 bytes", "moved")}}), {}, {"a.txt=12"}},
        {"OneByteLessThanHalfIsQuestioned",
         {{"a.txt", "1"}}, {{"a.txt", "1234"}}, {}, "xn", "", 0,
         Join({{"Source file is 50% or more smaller than Destination file!!", "         {D}\\a.txt"},
               Question("Do you wish to overwrite destinatiom?", "Type y for Yes or n for No:  x"),
               Question("Do you wish to overwrite destinatiom?", kNo), {"*****************Skipping file {S}\\a.txt."}}),
         {"a.txt=1"}, {"a.txt=1234"}},
        {"AddOnlyLeavesAnExistingFile",
         {{"a.txt", "new"}, {"b.txt", "b"}}, {{"a.txt", "old"}}, {"/a"}, "", "", 4,
         Join({{"** FILE {S}\\a.txt EXISTS AT TARGET **"}, Moved("b.txt", "b.txt"),
               {"", Summary(2, 1, "1 bytes", "moved"), LeftBehind(1)}}),
         {"a.txt=new"}, {"a.txt=old", "b.txt"}},
        {"UpdateOnlySkipsMissingFilesAndDirectories",
         {{"a.txt", "new"}, {"b.txt", "b"}, {"sub/c.txt", "c"}}, {{"a.txt", "old"}}, {"/u"}, "", "", 0,
         Join({Moved("a.txt", "a.txt"), {"** FILE {S}\\b.txt DOES NOT EXIST AT TARGET **",
                                          "** FILE {S}\\sub\\c.txt DOES NOT EXIST AT TARGET **", "",
                                          Summary(4, 1, "3 bytes", "moved")}}),
         {"b.txt", "sub/", "sub/c.txt"}, {"a.txt=new"}},
        {"ReadOnlySourceIsOnlyCopied",
         {{"r.txt", "r", kTime, 0, true}}, {}, {}, "", "", 0,
         Join({Moved("r.txt", "r.txt"), {"**** Only Copying Read Only File Above ****", "",
                                          Summary(1, 1, "1 bytes", "moved")}}),
         {"r.txt (ro)"}, {"r.txt"}},
        {"ReadOnlySourceIsMovedWithR",
         {{"r.txt", "r", kTime, 0, true}}, {}, {"/r"}, "", "", 0,
         Join({Moved("r.txt", "r.txt"), {"", Summary(1, 1, "1 bytes", "moved")}}), {}, {"r.txt"}},
        {"ReadOnlySourceWithCIsCopiedAndStaysReadOnly",
         {{"r.txt", "r", kTime, 0, true}}, {}, {"/c"}, "", "", 0,
         Join({Moved("r.txt", "r.txt"), {"", Summary(1, 1, "1 bytes", "copied")}}), {"r.txt (ro)"}, {"r.txt"}},
        {"ReadOnlySourceWithCAndRIsMadeNormalAndKept",
         {{"r.txt", "r", kTime, 0, true}}, {}, {"/c", "/r"}, "", "", 0,
         Join({Moved("r.txt", "r.txt"), {"", Summary(1, 1, "1 bytes", "copied")}}), {"r.txt"}, {"r.txt"}},
        {"HiddenSourceIsMoved",
         {{".hidden", "h"}}, {}, {}, "", "", 0,
         Join({Moved(".hidden", ".hidden"), {"", Summary(1, 1, "1 bytes", "moved")}}), {}, {".hidden"}},
        {"BackupOfPrefixIsDroppedFromLongerNamesOnly",
         {{"Backup of a", "1"}, {"Backup of ab", "2"}, {"backup of abc", "3"}}, {}, {}, "", "", 0,
         Join({Moved("Backup of a", "Backup of a"), Moved("Backup of ab", "ab"), Moved("backup of abc", "backup of abc"),
               {"", Summary(3, 3, "3 bytes", "moved")}}),
         {}, {"Backup of a", "ab", "backup of abc"}},
        {"FailingCopyIsRetriedOnRequest",
         {{"a.txt", "a"}}, {}, {}, "ny", "CopyToHeld=5*1", 0,
         Join({Join({{"E005: File copy failed for {D}\\a.txt."}, Diagnostic(5, 5, "{HD}/a.txt")}), StopQuestion(kNo),
               Join({{""}, Question("Do you wish to retry the copy?", kYes)}), Moved("a.txt", "a.txt"),
               {"", Summary(1, 1, "1 bytes", "moved")}}),
         {}, {"a.txt"}},
        {"FailingCopyIsSkippedOnRequest",
         {{"a.txt", "a"}}, {}, {}, "nn", "CopyToHeld=5", 4,
         Join({Join({{"E005: File copy failed for {D}\\a.txt."}, Diagnostic(5, 5, "{HD}/a.txt")}), StopQuestion(kNo),
               Join({{""}, Question("Do you wish to retry the copy?", kNo)}), {"", LeftBehind(1)}}),
         {"a.txt"}, {}},
        {"StoppingAtAFailedCopyEndsWithStatus2",
         {{"a.txt", "a"}}, {}, {}, "y", "CopyToHeld=5", 2,
         Join({Join({{"E005: File copy failed for {D}\\a.txt."}, Diagnostic(5, 5, "{HD}/a.txt")}), StopQuestion(kYes)}),
         {"a.txt"}, {}},
        {"ErrorAfterAMoveKeepsItsOwnDiagnostic",
         {{"a.txt", "a"}, {"b.txt", "b"}}, {}, {}, "nn", "CopyToHeld=5@1", 4,
         Join({Moved("a.txt", "a.txt"), Join({{"E005: File copy failed for {D}\\b.txt."}, Diagnostic(5, 5, "{HD}/b.txt")}),
               StopQuestion(kNo), Join({{""}, Question("Do you wish to retry the copy?", kNo)}),
               {"", Summary(2, 1, "1 bytes", "moved"), LeftBehind(1)}}),
         {"b.txt"}, {"a.txt"}},
        {"FailingDeleteKeepsTheSource",
         {{"a.txt", "a"}}, {}, {}, "n", "DeleteCopiedSource=5", 4,
         Join({Moved("a.txt", "a.txt"),
               Join({{"E011: Problem deleting source file {S}\\a.txt, skipping delete."}, Diagnostic(5, 11, "{HS}/a.txt")}),
               StopQuestion(kNo), {"", Summary(1, 1, "1 bytes", "moved"), LeftBehind(1)}}),
         {"a.txt"}, {"a.txt"}},
        {"SourceChangedAfterListingIsNotDeleted",
         {{"a.txt", "a"}}, {}, {}, "n", "ChangeSourceAfterCopy=0", 4,
         Join({Moved("a.txt", "a.txt"),
               Join({{"E011: Problem deleting source file {S}\\a.txt, skipping delete."}, Diagnostic(1006, 11, "{HS}/a.txt")}),
               StopQuestion(kNo), {"", Summary(1, 1, "1 bytes", "moved"), LeftBehind(1)}}),
         {"a.txt=a+"}, {"a.txt=a"}},
        // A name a person may give a file is a file, however much it looks
        // like the program's own; a leftover of a killed run (its name
        // carries the check) is skipped at the source without a word and
        // removed at the destination.
        {"UserFileNamedLikeATemporaryFileIsMoved",
         {{".kelvor-0123456789abcdef.tmp", "precious"}}, {}, {}, "", "", 0,
         Join({Moved(".kelvor-0123456789abcdef.tmp", ".kelvor-0123456789abcdef.tmp"),
               {"", Summary(1, 1, "8 bytes", "moved")}}),
         {}, {".kelvor-0123456789abcdef.tmp=precious"}},
        {"UserFileNamedLikeATemporaryFileAtTheDestinationStays",
         {{"a.txt", "a"}}, {{".kelvor-0123456789abcdef.tmp", "precious"}}, {}, "", "", 0,
         Join({Moved("a.txt", "a.txt"), {"", Summary(1, 1, "1 bytes", "moved")}}),
         {}, {".kelvor-0123456789abcdef.tmp=precious", "a.txt=a"}},
        {"LeftoverOfAKilledRunIsSkippedAtTheSourceAndRemovedAtTheDestination",
         {{kLeftover, "partial"}, {"a.txt", "a"}}, {{kLeftover, "partial"}}, {}, "", "", 0,
         Join({Moved("a.txt", "a.txt"), {"", Summary(2, 1, "1 bytes", "moved")}}),
         {std::string(kLeftover) + "=partial"}, {"a.txt=a"}},
        // A copy that cannot be named is the destination's failure, and
        // not among the files moved.
        {"DestinationThatAppearsAfterTheComparisonIsNotReplaced",
         {{"a.txt", "mine"}}, {}, {}, "n", "PutAtDestinationAfterCopy=0", 4,
         Join({Moved("a.txt", "a.txt"),
               Join({{"E005: File copy failed for {D}\\a.txt."}, Diagnostic(80, 5, "{HD}/a.txt")}),
               StopQuestion(kNo), {"", LeftBehind(1)}}),
         {"a.txt=mine"}, {"a.txt=appeared"}},
        {"DestinationReplacedAfterTheComparisonIsNotReplacedAgain",
         {{"a.txt", "mine", kTime + 100}}, {{"a.txt", "old"}}, {}, "n", "PutAtDestinationAfterCopy=0", 4,
         Join({Moved("a.txt", "a.txt"),
               Join({{"E005: File copy failed for {D}\\a.txt."}, Diagnostic(80, 5, "{HD}/a.txt")}),
               StopQuestion(kNo), {"", LeftBehind(1)}}),
         {"a.txt=mine"}, {"a.txt=appeared"}},
        {"SourceRewrittenInPlaceWithItsSizeAndTimeIsNotDeleted",
         {{"a.txt", "data"}}, {}, {}, "n", "RewriteSourceAfterCopy=0", 4,
         Join({Moved("a.txt", "a.txt"),
               Join({{"E011: Problem deleting source file {S}\\a.txt, skipping delete."}, Diagnostic(1006, 11, "{HS}/a.txt")}),
               StopQuestion(kNo), {"", Summary(1, 1, "4 bytes", "moved"), LeftBehind(1)}}),
         {"a.txt=#ata"}, {"a.txt=data"}},
        // What keeps a source in place after its lines were printed keeps
        // its copy too: named at the destination before the report, so
        // that a stop at the report's question leaves it there.
        {"SourceThatCannotBeDeletedIsReportedAfterItsLines",
         {{"a.txt", "a"}}, {}, {}, "n", "SourceDeletable=5", 4,
         Join({Moved("a.txt", "a.txt"),
               Join({{"E011: Problem deleting source file {S}\\a.txt, skipping delete."}, Diagnostic(5, 11, "{HS}/a.txt")}),
               StopQuestion(kNo), {"", Summary(1, 1, "1 bytes", "moved"), LeftBehind(1)}}),
         {"a.txt=a"}, {"a.txt=a"}},
        {"StopAtASourceThatCannotBeDeletedKeepsItsCopy",
         {{"a.txt", "a"}}, {}, {}, "y", "SourceDeletable=5", 2,
         Join({Moved("a.txt", "a.txt"),
               Join({{"E011: Problem deleting source file {S}\\a.txt, skipping delete."}, Diagnostic(5, 11, "{HS}/a.txt")}),
               StopQuestion(kYes)}),
         {"a.txt=a"}, {"a.txt=a"}},
        {"StopAtAResetThatFailedAtTheSourceKeepsItsCopy",
         {{"r.txt", "r", kTime, 0, true}}, {}, {"/r"}, "y", "SetFileAttributesA=5", 2,
         Join({Moved("r.txt", "r.txt"),
               Join({{"E015: Unable to reset file attributes to normal at source for file {S}\\r.txt.",
                      "Skipping Delete attempt."},
                     Diagnostic(5, 15, "{HS}/r.txt")}),
               StopQuestion(kYes)}),
         {"r.txt (ro)"}, {"r.txt=r"}},
        {"StopAtAResetThatFailedAtTheTargetKeepsItsCopy",
         {{"r.txt", "r", kTime, 0, true}}, {}, {"/r"}, "y", "SetCopyAttributes=5", 2,
         Join({Moved("r.txt", "r.txt"),
               Join({{"E013: Unable to reset file attributes to normal at target for file {D}\\r.txt."},
                     Diagnostic(5, 13, "{HD}/r.txt")}),
               StopQuestion(kYes)}),
         {"r.txt (ro)"}, {"r.txt=r (ro)"}},
        {"FailedFlushDeletesNothing",
         {{"a.txt", "a"}}, {}, {}, "n", "PublishCopies=112", 4,
         Join({Moved("a.txt", "a.txt"),
               Join({{"E005: File copy failed for {D}\\a.txt."}, Diagnostic(112, 5, "{HD}/a.txt")}),
               StopQuestion(kNo), {"", LeftBehind(1)}}),
         // Only a copy made durable gets its name.
         {"a.txt"}, {}},
    };
    return table;
}

// The checks of a scenario, for the test suites below.
class TransferChecks : public e2e::CaseBase {
protected:
    // Every entry below base; a file that is read-only is marked "(ro)",
    // and one whose content is listed in expected is shown as "name=content".
    std::vector<std::string> Seen(const std::string& base, const std::vector<std::string>& expected) const {
        std::vector<std::string> seen;
        for (const std::string& rel : Tree(base)) {
            std::string entry = rel;
            std::string path = base;
            path.append("/").append(rel);
            for (const std::string& e : expected)
                if (e.size() > rel.size() && e.compare(0, rel.size(), rel) == 0 && e[rel.size()] == '=')
                    entry.append("=").append(Read(path));
            struct stat st;
            if (rel.back() != '/' && ::stat(Host(path).c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0)
                entry += " (ro)";
            seen.push_back(entry);
        }
        return seen;
    }

    std::vector<std::string> ForThisBuild(const std::vector<std::string>& files) const {
        std::vector<std::string> kept;
        const std::string mark = kWindowsOnly;
        for (const std::string& f : files) {
            bool windowsOnly = f.size() > mark.size() && f.compare(f.size() - mark.size(), mark.size(), mark) == 0;
            if (!windowsOnly) kept.push_back(f);
            else if (Wine()) kept.push_back(f.substr(0, f.size() - mark.size()));
        }
        return kept;
    }

    void Check(const Scenario& s) const {
        SCOPED_TRACE(s.name);
        Mkdir(std::string(s.name) + "/src");
        Make(std::string(s.name) + "/src", s.source);
        Make(std::string(s.name) + "/dst", s.dest);
        std::vector<std::string> args = {Drive(std::string(s.name) + "/src"), "*.*", Drive(std::string(s.name) + "/dst")};
        args.insert(args.end(), s.switches.begin(), s.switches.end());
        auto r = Run(args, RunOptions{.input = s.keys, .faults = s.faults});
        EXPECT_EQ(r.status, s.status) << r.out;
        e2e::ExpectLines(r.out, Expected(s));
        EXPECT_EQ(Seen(std::string(s.name) + "/src", s.sourceAfter), s.sourceAfter);
        const std::vector<std::string> destAfter = ForThisBuild(s.destAfter);
        EXPECT_EQ(Seen(std::string(s.name) + "/dst", destAfter), destAfter);
    }

    // Every entry below base with its content, last-write time to the
    // nanosecond and mode: what a listing leaves as it found it.
    std::vector<std::string> Snapshot(const std::string& base) const {
        std::vector<std::string> seen;
        for (const std::string& rel : Tree(base)) {
            std::string path = base + "/" + rel;
            struct stat st = {};
            ::lstat(Host(path).c_str(), &st);
            // Appended piece by piece: GCC 12 warns falsely on a chain of string additions.
            std::string entry = rel;
            entry.append(" ").append(std::to_string(st.st_mtim.tv_sec)).append(".");
            entry.append(std::to_string(st.st_mtim.tv_nsec)).append(" ").append(std::to_string(st.st_mode));
            if (rel.back() != '/') entry.append(" ").append(Read(path));
            seen.push_back(entry);
        }
        return seen;
    }

    // The output begins with these lines.
    void ExpectBeginning(const std::string& out, const std::vector<std::string>& expected) const {
        std::vector<std::string> lines = e2e::Lines(out);
        lines.resize(std::min(lines.size(), expected.size()));
        EXPECT_EQ(lines, expected) << out;
    }

    // The row run with /l, -n and --dry-run, which are one switch: the
    // lines of its run up to its first question, where the listing says it
    // does not ask and goes on as after a yes, and a summary that says
    // "found"; neither end changes, a missing destination is not made, and
    // a listing leaves nothing behind that it would count.
    void CheckListing(const Scenario& s) const {
        for (const char* listing : {"/l", "-n", "--dry-run"}) CheckListing(s, listing);
    }

    void CheckListing(const Scenario& s, const char* listing) const {
        SCOPED_TRACE(std::string(s.name) + " " + listing);
        const std::string src = std::string(s.name) + "/src", dst = std::string(s.name) + "/dst";
        Mkdir(src);
        Make(src, s.source);
        Make(dst, s.dest);
        const std::vector<std::string> sourceBefore = Snapshot(src), destBefore = Snapshot(dst);
        const bool destExisted = Exists(dst);
        std::vector<std::string> args = {Drive(src), "*.*", Drive(dst)};
        args.insert(args.end(), s.switches.begin(), s.switches.end());
        args.push_back(listing);
        auto r = Run(args, RunOptions{.faults = s.faults});
        EXPECT_EQ(r.status, 0) << r.out;
        // The run's lines before its first question or error report.
        std::vector<std::string> expected;
        bool asks = false, fails = false;
        for (const std::string& line : Expected(s)) {
            asks = line.rfind("Do you wish to ", 0) == 0;
            fails = line.size() > 4 && line[0] == 'E' && std::isdigit(static_cast<unsigned char>(line[1]));
            if (asks || fails) break;
            if (line.rfind("Not transferred: ", 0) != 0) expected.push_back(line);
        }
        if (asks) expected.push_back("        Not asked: listing only.");
        if (asks || fails) {
            ExpectBeginning(r.out, expected);
            EXPECT_NE(r.out.find(" were found.\n"), std::string::npos) << r.out;
        } else {
            for (std::string& line : expected) {
                for (const std::string verb : {" were moved.", " were copied."})
                    if (line.size() > verb.size() && line.compare(line.size() - verb.size(), verb.size(), verb) == 0)
                        line = line.substr(0, line.size() - verb.size()) + " were found.";
            }
            e2e::ExpectLines(r.out, expected);
        }
        EXPECT_EQ(Snapshot(src), sourceBefore);
        EXPECT_EQ(Snapshot(dst), destBefore);
        EXPECT_EQ(Exists(dst), destExisted);
    }

    std::string Fill(std::string line, const std::string& name) const {
        for (auto [key, value] : {std::pair<std::string, std::string>{"{S}", Drive(name + "/src")},
                                  {"{D}", Drive(name + "/dst")}, {"{HS}", Host(name + "/src")},
                                  {"{HD}", Host(name + "/dst")}}) {
            for (std::size_t at; (at = line.find(key)) != std::string::npos;) line.replace(at, key.size(), value);
        }
        return line;
    }

    // The row's output lines for this build, filled in.
    std::vector<std::string> Expected(const Scenario& s) const {
        std::vector<std::string> lines;
        const std::string mark = kNativeOnly;
        for (const std::string& line : s.output) {
            bool nativeOnly = line.rfind(mark, 0) == 0;
            if (nativeOnly && Wine()) continue;
            lines.push_back(Fill(nativeOnly ? line.substr(mark.size()) : line, s.name));
        }
        return lines;
    }

    // The output has the line of a file skipped at a question.
    bool Skipped(const std::string& out, const std::string& src, const std::string& rel) const {
        std::string line = "*****************Skipping file " + Drive(src);
        line.append("\\").append(rel).append(".\n");
        return out.find(line) != std::string::npos;
    }

    // The row with no input at all: each of its questions is answered n,
    // in one line after the question's own; the run reaches its end, with
    // the status and last line of a run that left files behind; nothing
    // is lost, and a question's file is left as it was at both ends.
    void CheckEndOfInput(const Scenario& s) const {
        SCOPED_TRACE(s.name);
        const std::string src = std::string(s.name) + "/src", dst = std::string(s.name) + "/dst";
        Mkdir(src);
        Make(src, s.source);
        Make(dst, s.dest);
        std::vector<std::string> args = {Drive(src), "*.*", Drive(dst)};
        args.insert(args.end(), s.switches.begin(), s.switches.end());
        auto r = Run(args, RunOptions{.faults = s.faults});
        EXPECT_EQ(r.status, 4) << r.out;
        std::vector<std::string> lines = e2e::Lines(r.out);
        int questions = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i] != "Type y for Yes or n for No:  ") continue;
            ++questions;
            ASSERT_LT(i + 1, lines.size()) << r.out;
            EXPECT_EQ(lines[i + 1], "        No key can be read: answered n.") << r.out;
        }
        EXPECT_GT(questions, 0) << r.out;
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().starts_with("Not transferred: ") && lines.back().ends_with(" files, each named above."))
            << r.out;
        for (const File& f : s.source) {
            if (f.rel.back() == '/') continue;
            bool atSource = Exists(src + "/" + f.rel) && Read(src + "/" + f.rel) == f.content;
            bool atDest = Exists(dst + "/" + f.rel) && Read(dst + "/" + f.rel) == f.content;
            EXPECT_TRUE(atSource || atDest) << f.rel << " lost:\n" << r.out;
            if (Skipped(r.out, src, f.rel)) {
                EXPECT_TRUE(atSource) << f.rel << " was skipped but left its place:\n" << r.out;
            }
        }
        for (const File& f : s.dest) {
            if (Skipped(r.out, src, f.rel)) {
                EXPECT_EQ(Read(dst + "/" + f.rel), f.content) << f.rel << " was replaced although skipped";
            }
        }
    }
};

// One row of the table on one build.
class TransferRow : public TransferChecks, public ::testing::WithParamInterface<std::tuple<e2e::Build, Scenario>> {
protected:
    const e2e::Build& TheBuild() const override { return std::get<0>(GetParam()); }
    const Scenario& Row() const { return std::get<1>(GetParam()); }
};

std::string RowName(const ::testing::TestParamInfo<TransferRow::ParamType>& info) {
    return std::string(std::get<1>(info.param).name) + "_" + std::get<0>(info.param).name;
}

TEST_P(TransferRow, Runs) { Check(Row()); }

// The same row with /l.  Rows whose faults strike a copy, a delete or a
// flush keep their faults and print, up to the first error report, what
// their run printed before it: a listing makes none of those calls.
TEST_P(TransferRow, ListingShowsTheRunAndChangesNothing) { CheckListing(Row()); }

INSTANTIATE_TEST_SUITE_P(Builds, TransferRow,
                         ::testing::Combine(::testing::ValuesIn(e2e::Builds()), ::testing::ValuesIn(Scenarios())),
                         RowName);

// The rows that ask, run with standard input from /dev/null.
class TransferAtEndOfInput : public TransferRow {};

TEST_P(TransferAtEndOfInput, AnswersEveryQuestionNoAndGoesOn) { CheckEndOfInput(Row()); }

std::vector<Scenario> RowsThatAsk() {
    std::vector<Scenario> rows;
    for (const Scenario& s : Scenarios())
        if (!s.keys.empty()) rows.push_back(s);
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Builds, TransferAtEndOfInput,
                         ::testing::Combine(::testing::ValuesIn(e2e::Builds()), ::testing::ValuesIn(RowsThatAsk())),
                         RowName);

class Transfer : public TransferChecks, public ::testing::WithParamInterface<e2e::Build> {
protected:
    const e2e::Build& TheBuild() const override { return GetParam(); }
};

// Two files of one directory that reach the same destination name, listed
// in this order natively and under Wine: the second sees the first's copy,
// although that copy is still waiting for its flush.
TEST_P(Transfer, SecondFileToTheSameNameSeesTheFirstCopy) {
    Check({"SecondFileToTheSameNameSeesTheFirstCopy",
           {{"Backup of Cd", "1"}, {"Cd", "22"}}, {}, {"/a"}, "", "", 4,
           Join({Moved("Backup of Cd", "Cd"), {"** FILE {S}\\Cd EXISTS AT TARGET **", "",
                                               Summary(2, 1, "1 bytes", "moved"), LeftBehind(1)}}),
           {"Cd=22"}, {"Cd=1"}});
}

// The Windows build's flushes of a batch are made on the pool's threads: a
// flush that fails there fails its own copy with its own error, so that
// copy gets no name and its source stays, reported, while the others move.
TEST_P(Transfer, FailedFlushesOffTheProgramThreadKeepTheirOwnSources) {
    if (!Wine()) GTEST_SKIP() << "the Windows build's flushes";
    const std::vector<File> source = {{"a.txt", "a"}, {"b.txt", "bb"}, {"c.txt", "ccc"}};
    const std::vector<std::string> moved = Join({Moved("a.txt", "a.txt"), Moved("b.txt", "b.txt"), Moved("c.txt", "c.txt")});
    // A copy that could not be flushed failed at the destination.
    auto kept = [](const char* name, int error) {
        return Join({{std::string("E005: File copy failed for {D}\\") + name + "."},
                     Diagnostic(error, 5, std::string("{HD}/") + name)});
    };
    const std::vector<Scenario> rows = {
        {"SecondFlushFails", source, {}, {}, "n", "FlushFileBuffers=112@1*1", 4,
         Join({moved, kept("b.txt", 112), StopQuestion(kNo), {"", Summary(3, 2, "4 bytes", "moved"), LeftBehind(1)}}),
         {"b.txt=bb"}, {"a.txt=a", "c.txt=ccc"}},
        {"EveryFlushFails", source, {}, {}, "n", "FlushFileBuffers=1117", 4,
         Join({moved, kept("a.txt", 1117), kept("b.txt", 1117), kept("c.txt", 1117), StopQuestion(kNo),
               {"", LeftBehind(3)}}),
         {"a.txt=a", "b.txt=bb", "c.txt=ccc"}, {}},
    };
    for (const Scenario& row : rows) Check(row);
}

// A destination inside the source is listed, when the walk comes to it,
// with the files moved there before: they count as visited, as a walk
// that moved each file in its turn would count them.
TEST_P(Transfer, FilesMovedIntoADestinationInsideTheSourceCountWhereTheWalkFindsThem) {
    Write("S/a.bak", "a");
    Write("S/bk/old.bak", "o");
    Write("S/zz/c.bak", "c");
    auto r = Run({Drive("S"), "*.bak", Drive("S/bk")});
    EXPECT_EQ(r.status, 0);
    e2e::ExpectLines(r.out, Join({e2e::Transferred(Drive("S/a.bak"), Drive("S/bk/a.bak")),
                                  e2e::Transferred(Drive("S/zz/c.bak"), Drive("S/bk/zz/c.bak")),
                                  {"", Summary(6, 2, "2 bytes", "moved")}}));
    EXPECT_EQ(Tree("S"), (std::vector<std::string>{"bk/", "bk/a.bak", "bk/old.bak", "bk/zz/", "bk/zz/c.bak", "zz/"}));
}

// Two sources of one run that land on one destination name: the first
// keeps it, the second stays where it is with the line that /a prints.
// Which comes first is the listing's affair (the Windows build lists in
// the file system's order), so either may be the first.
class Collisions : public Transfer {
protected:
    // The file below base whose path differs from rel at most in case: the
    // first of two sources gives the destination its spelling.
    std::string Folded(const std::string& base, const std::string& rel) const {
        auto fold = [](std::string t) {
            for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return t;
        };
        for (const std::string& entry : Tree(base))
            if (fold(entry) == fold(rel)) return entry;
        return rel;
    }

    void ExpectOneLandsAndOneStays(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& sources,
                                   const std::string& landing, const std::vector<std::string>& switches = {}) {
        for (const auto& [rel, content] : sources) Write(dir + "/src/" + rel, content);
        Mkdir(dir + "/dst");
        std::vector<std::string> args = {Drive(dir + "/src"), "*.*", Drive(dir + "/dst")};
        args.insert(args.end(), switches.begin(), switches.end());
        auto r = Run(args);
        // The one that stays is left behind, and the run says so.
        EXPECT_EQ(r.status, 4) << r.out;
        const std::string last = LeftBehind(static_cast<int>(sources.size()) - 1);
        EXPECT_TRUE(r.out.ends_with(std::string(1, '\n').append(last).append(1, '\n'))) << r.out;
        int moved = 0, stayed = 0;
        for (const auto& [rel, content] : sources) {
            std::string named = Drive(dir + "/src/" + rel);
            bool exists = r.out.find("** FILE " + named + " EXISTS AT TARGET **") != std::string::npos;
            if (Exists(dir + "/src/" + rel)) {
                ++stayed;
                EXPECT_TRUE(exists) << rel << " stayed without its line:\n" << r.out;
                EXPECT_EQ(Read(dir + "/src/" + rel), content);
            } else {
                ++moved;
                EXPECT_FALSE(exists) << r.out;
                EXPECT_EQ(Read(dir + "/dst/" + Folded(dir + "/dst", landing)), content) << r.out;
            }
        }
        EXPECT_EQ(moved, 1) << r.out;
        EXPECT_EQ(stayed, static_cast<int>(sources.size()) - 1) << r.out;
    }
};

TEST_P(Collisions, BackupOfAndItsNameLandOnOneFile) {
    ExpectOneLandsAndOneStays("c", {{"Backup of k.doc", "first"}, {"k.doc", "second!"}}, "k.doc");
}

// The Windows build finds names whatever their case, so two sources that
// differ only in case (possible in a case-sensitive source directory)
// land on one name; so do the files of two such directories.
TEST_P(Collisions, NamesThatDifferOnlyInCaseLandOnOneFileWhereNamesFold) {
    if (!Wine()) GTEST_SKIP() << "the native build's destination here keeps names apart by case";
    ExpectOneLandsAndOneStays("c", {{"A.txt", "older"}, {"a.txt", "newer!"}}, "A.txt");
    ExpectOneLandsAndOneStays("d", {{"Sub/x.txt", "one"}, {"sub/x.txt", "two!"}}, "Sub/x.txt");
}

// The same move again, as the first run's last line invites, with the
// emptied directory gone from the source: the source held back stays,
// named beside the file that has its name, and nothing is asked, however
// the two compare.  The Windows build tells the host's spellings apart
// where the host does.
TEST_P(Collisions, CaseVariantHeldBackStaysOnTheNextRun) {
    if (!Wine()) GTEST_SKIP() << "the native build's destination here keeps names apart by case";
    struct Variant {
        const char* dir;
        std::vector<std::pair<std::string, std::string>> sources;
        const char* landing;
    };
    const std::vector<Variant> variants = {
        {"f", {{"FAQ.html", "ten bytes!"}, {"faq.html", "newer and larger than the other"}}, "FAQ.html"},
        {"d", {{"Sub/x.txt", "one"}, {"sub/x.txt", "two!"}}, "Sub/x.txt"},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.dir);
        const std::string dir = v.dir;
        ExpectOneLandsAndOneStays(dir, v.sources, v.landing);
        std::string stayed;
        for (const auto& [rel, content] : v.sources)
            if (Exists(dir + "/src/" + rel)) stayed = rel;
        ASSERT_FALSE(stayed.empty());
        const std::string landed = Folded(dir + "/dst", v.landing), there = Read(dir + "/dst/" + landed);
        for (const std::string& entry : Tree(dir + "/src"))
            if (entry.back() == '/' && Tree(dir + "/src/" + entry).empty()) ::rmdir(Host(dir + "/src/" + entry).c_str());
        SetTime(dir + "/src/" + stayed, e2e::kTime + 3600);
        auto r = Run({Drive(dir + "/src"), "*.*", Drive(dir + "/dst")});
        EXPECT_EQ(r.status, 4) << r.out;
        e2e::ExpectLines(r.out, {"** FILE " + Drive(dir + "/src/" + stayed) + ": ITS NAME AT TARGET IS TAKEN BY " +
                                     Drive(dir + "/dst/" + landed) + " **",
                                 "", LeftBehind(1)});
        EXPECT_EQ(Read(dir + "/dst/" + landed), there);
        EXPECT_TRUE(Exists(dir + "/src/" + stayed));
    }
}

KELVOR_E2E_SUITE(Transfer);
KELVOR_E2E_SUITE(Collisions);

}  // namespace

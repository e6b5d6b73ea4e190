// The steps of a transfer after selection; shared by the files of this folder.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

// The visitor's answer for an entry it lets through: 0 keeps the walk at
// the top (switch 1), 1 lets it go down.
int DescendValue();

// A selected file stays where it was for a reason other than a person's
// answer (a failure, a name it may not take, input that ended at its
// question), and a line has named it: counted, once however many lines
// name it, for the run's status and its last line.  A listing changes
// nothing and counts nothing.
void CountLeftBehind(const std::string& path);
// A source whose data or status is unavailable: named, counted, and left;
// the visitor's result.
int SkipUnavailable(const std::string& sourcePath);

// True when path is root itself or lies below it, on whole path components
// ("\" and "/" both separate), folding letter case where names fold.
bool SameOrInside(const std::string& path, const std::string& root);

// True when the selected file already lies inside the destination tree,
// by its path as typed or by the real locations of the two roots.
bool LiesInsideDestination(const std::string& sourcePath, const char* relPath);

// True when the walk is about to list a directory at relPath that lies
// inside the destination tree, in a run that writes there.
bool EntersDestination(const char* relPath);

// Compares the selected file with its destination and goes on to the copy;
// returns the visitor's result.
int CompareWithDestination(const char* relPath, const platform::WIN32_FIND_DATAA* record,
                           const std::string& sourcePath);

// Copies the file and removes the source; seen is the file the comparison
// found at destPath, the only one the copy may replace (none when null);
// newDirectory when the destination's directory is missing.  Returns the
// visitor's result.
int CopyAndRemove(const char* relPath, const std::string& sourcePath, const std::string& destPath,
                  const platform::WIN32_FIND_DATAA* record, const platform::FileIdentity* seen,
                  bool newDirectory);

// One file's copy, from the moment it is sent until it is finished.
struct CopyJob {
    std::string relPath;
    std::string sourcePath;
    platform::WIN32_FIND_DATAA record;  // the listing's, kept: the walk refills its own
    platform::HeldCopy copy;            // destPath, replaces and seen filled by the sender
    bool failIfExists;
    bool copied;                        // the copy is held
    platform::SavedError error;         // why not
    bool done;                          // the copy was made, or failed
    bool redo;                          // held back, or never sent: copied when finished
    platform::SavedError undeletable;   // code 0, unless the source's delete can be seen to fail before the copy
    bool intoNewDirectory;              // its destination's directory was missing, and made for it
    std::vector<std::string> madeAhead; // the levels made for it before it was sent, from the top down
};

// The rest of the transfer once the copy is made (copy.cpp): the failure
// handled or the copy named, the transfer lines, the move put in the batch.
// Returns the visitor's result.
int CompleteTransfer(CopyJob* job);

// Copies in flight (flight.cpp): sent in the walk's order, made on the
// pool's copy threads, finished on this one in the same order.
constexpr std::size_t kCopiesInFlight = 32;
void StartCopiesInFlight();
bool CopiesInFlight();
// Sends a copy.  The sender finishes the copies done first
// (FinishCopiesDone), so that nothing is asked between its last step and
// the send.
void SendCopy(CopyJob job);
// A copy sent and not yet finished goes to destPath (as names compare there).
bool SentTo(const std::string& destPath);
// The oldest copies sent, as far as they are done, are finished.
void FinishCopiesDone();
// Every copy sent is finished, waiting for each; nothing while one is
// being finished (the later ones then wait for their turn).
void FinishCopiesSent();
// A copy is being finished: what comes now comes in its turn.
bool FinishingCopy();
// While one is being finished: the later copies are waited for and
// dropped, to be copied again in their turn, and the directories made
// ahead for them removed again where they are still empty.
void DropLaterCopies();
// The directories made ahead for a copy that was dropped, deepest first,
// as far as they are empty.
void RemoveDirectoriesMadeAhead(CopyJob* job);

// The record of what this run has written at its destinations (written.cpp).
void StartWrittenRecord();
// Every walked entry passes here first, so the record follows the walk.
void NoteEntry(const char* relPath, bool directory);
// The source at relPath would land on a name this run has written.
bool WrittenByThisRun(const char* relPath, const std::string& destPath);
// Whether the destination directory where the link at relPath lands can
// hold links: asked once for each directory, with destPath a path there.
bool LinksHeldWhereLands(const char* relPath, const std::string& destPath);
// False where an existing destination may be one this run wrote and has
// forgotten (a case variant of a directory walked earlier).
bool MayReplaceExisting(const char* relPath);
void NoteWritten(const char* relPath, const std::string& destPath);
// Where names fold at the destination and an existing destPath is spelled
// there otherwise than the source spells it (a name or a directory on its
// way that differs in letter case), while the source's own directory
// tells the two spellings apart: the path of that other file as the
// destination spells it.  Empty when it is the source's own name there.
// listedName is the source's name as listed ("Backup of x" for x).
std::string NameTakenAtDestination(const char* relPath, const std::string& destPath, const char* listedName);

// The copy of the source for copy->destPath, held: a link to the copy of
// an earlier name of the same file where the platform can make one, else
// a copy; fails as CopyToHeld does.
bool HoldCopy(const std::string& sourcePath, bool failIfExists, platform::HeldCopy* copy);
// A copy run's copy, named at once: later names of its source link to it.
void NoteNamed(const platform::HeldCopy& copy);

// The batch: a move's copy waits, held under its temporary name, until the
// batch is committed; then the copies are made durable under their own
// names together, and each source whose copy is is deleted, if it is still
// what the listing and the copy saw.  A copy whose source stays (read-only
// without R) waits in the batch too.
void ScheduleMove(const std::string& sourcePath, platform::HeldCopy* copy, const platform::WIN32_FIND_DATAA* record,
                  bool deleteSource);
// The batch made durable under its names and its sources deleted (or,
// where they wait for the last batch, set aside for it); each source that
// stays is reported.
void CommitBatch();
std::size_t BatchLimit();
// Learns whether the sources are to wait for the run's last batch (the
// destination's file system can lose names a later batch's cut touches).
void PrepareBatches();
// Held while a move's transfer lines are printed, before it joins the batch.
std::unique_lock<std::mutex> CountMoveListed();
// The copy's source is another name of a file an earlier copy of this run
// holds or named: it is to be held as a link to that copy instead.
bool LinksToEarlierCopy(const platform::HeldCopy& copy);

// A question or an error report of the transfer, as AskYesNo,
// FailWithError and ReportError, after the steps report.cpp lists.
int AskBeforeGoingOn(const char* question);
[[noreturn]] void FailWithTransferError(int number, const char* text);
bool ReportTransferError(int number, const char* text, const char* reading = nullptr);
// What the platform has learnt about a file system that a person should
// know, said in the output's order: before the transfer lines of the file
// whose copy showed it, and before a batch's sources are deleted.
void SayNotices();
// A destination directory that could not be made (MakeDirectoryPath's
// code, one of a failed platform call): reported with its diagnostic and
// the directory's path, then the stop question.
void ReportDirectoryNotMade(const std::string& directory, int code);
// A source of the committed batch that stays although its transfer was
// reported: why, and where when another file took its name meanwhile.
// Where the copy itself failed (it could not be finished or named), the
// failure is the destination's: copyFailedAt names it, and sizeLow is
// what the transfer lines counted.
struct KeptSource {
    std::string sourcePath;
    platform::SavedError error;
    std::string keptAs;
    std::string copyFailedAt;
    platform::DWORD sizeLow;
};
// The batch's kept sources reported, each counted, a failed copy no longer
// among the files done, then the stop question.
void ReportKeptSources(const std::vector<KeptSource>& kept);

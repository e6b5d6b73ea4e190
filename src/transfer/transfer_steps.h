// The steps of a transfer after selection; shared by the files of this folder.
#pragma once

#include <string>

#include "platform/platform.h"

// True when path is root itself or lies below it, on whole path components
// ("\" and "/" both separate), folding letter case where names fold.
bool SameOrInside(const std::string& path, const std::string& root);

// True when the selected file already lies inside the destination tree,
// by its path as typed or by the real locations of the two roots.
bool LiesInsideDestination(const std::string& sourcePath, const char* relPath);

// Compares the selected file with its destination and goes on to the copy;
// returns the visitor's result.
int CompareWithDestination(const char* relPath, const platform::WIN32_FIND_DATAA* record,
                           const std::string& sourcePath);

// Copies the file and removes the source; returns the visitor's result.
int CopyAndRemove(const std::string& sourcePath, const std::string& destPath,
                  const platform::WIN32_FIND_DATAA* record);

// A copied source is deleted only once its copy is durable: sources wait in
// a batch whose copies are made durable together, and each is deleted only
// if it is still what the listing showed.
void ScheduleSourceDelete(const std::string& sourcePath, const std::string& destPath,
                          const platform::WIN32_FIND_DATAA* record);
// In a move, the copy of a source that stays waits in the batch as well:
// the platform may hold its name back until the batch is durable.
void ScheduleKeptCopy(const std::string& sourcePath, const std::string& destPath,
                      const platform::WIN32_FIND_DATAA* record);
void FinishPendingMoves();

// A question or an error report of the transfer; the batch is finished
// first, so that what the user sees is the state of the disk.
int AskBeforeGoingOn(const char* question);
bool ReportTransferError(int number, const char* text);

// File transfer: selection of each walked entry, comparison with the
// destination, copy and removal of the source.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

// Before the walk: where the destination lies against the source.
void PrepareTransfers();
// After the walk: the last copies made durable and their sources deleted.
void EndTransfers();

int VisitEntry(std::intptr_t context, const char* relPath, const platform::WIN32_FIND_DATAA* record);
// The walk's word for a directory it cannot list: named in a line, and
// counted among the files the run leaves behind.
void NoteUnreadableDirectory(std::intptr_t context, const char* relPath);
// The walk's word for a path too long for it: named in turn.
void NoteRefusedPath(std::intptr_t context, const char* relPath);
// The moves whose transfer lines were printed and that are not done yet,
// their sources in place; for the line of a run stopped at once, on any
// thread; false, nothing counted, while a batch's deletes or a move's lines
// are under way.  No source is deleted after it, so the count holds until
// the process ends.
bool MovesListedNotDone(std::uint32_t* listed);

// out = root + "\" + relPath, without the "Backup of " prefix of the file
// name when stripBackup; false when the result is too long for the
// platform's path limit (a path the transfer then refuses).
bool JoinPath(std::string& out, const std::string& root, const char* relPath, bool stripBackup);

// Depth-first walk of the tree below the current directory.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// (context, path relative to the walk's root, listing record) -> result:
// negative stops the walk, 0 keeps a directory from being entered, positive
// goes on.
using EntryVisitor = int (*)(std::intptr_t context, const char* relPath,
                             const platform::WIN32_FIND_DATAA* record);

// (context, path of a directory relative to the walk's root, "" for the
// root itself) for a directory that cannot be listed, with the platform's
// last error telling why.
using UnreadableDirectory = void (*)(std::intptr_t context, const char* relPath);

// (context, relative path) for an entry whose path would not fit the
// walk's buffer: refused, and the walk goes on.
using RefusedPath = void (*)(std::intptr_t context, const char* relPath);
// The line that names a refused path: what refused does unless the caller
// has its own reason to come first (the transfer's lines in flight).
void NameRefusedPath(std::intptr_t context, const char* relPath);

// Longest relative path the walk hands out, terminator included, counted
// as the platform counts path lengths.
constexpr unsigned kWalkPathBuffer = 264;

// A directory that cannot be listed, or whose listing breaks off, is
// passed over; unreadable, where given, hears of it.
int WalkTree(const char* spec, std::intptr_t context, EntryVisitor visitor, UnreadableDirectory unreadable = nullptr,
             RefusedPath refused = NameRefusedPath);

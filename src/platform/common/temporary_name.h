// The names of the program's own files beside a user's: copies not yet
// named, sources set aside to be deleted, probes.  Both back-ends give
// them and read them here.
//
//   ".kelvor-" RUN "-" FILE "-" CHECK SUFFIX
//
// RUN is 16 hexadecimal digits drawn once per process: a run knows its own
// files by name, whatever inode a file system shows for them, and another
// run can ask whether the run that made a file still lives.  FILE is 16
// digits drawn for each file.  CHECK is 8 digits over the rest, so that a
// name a person gives a file of their own is never taken for one of these.
// SUFFIX tells the kind: ".tmp" for a copy or probe, which a later run may
// remove once no live run can hold it, ".del" for a source set aside on
// its way out, which nothing removes (its data may be the only copy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

enum TemporaryKind {
    kTemporaryCopy,  // ".tmp"
    kSetAside,       // ".del"
};

// Fills buffer with size bytes from the system's generator; false when it
// cannot.
using RandomBytes = bool (*)(void* buffer, std::size_t size);

// A new name of the kind; false when no random bytes could be had.
bool NewTemporaryName(TemporaryKind kind, RandomBytes random, std::string* name);
// A wildcard pattern that every name of the kind matches ("*" for the
// digits), for a listing that looks for them.
std::string TemporaryNamePattern(TemporaryKind kind);
// Whether name has the form, its check included; run gets its RUN part.
bool ReadTemporaryName(const char* name, TemporaryKind* kind, std::string* run);
// This process's RUN part; empty until its first name was made.
std::string OwnRunTag();

}  // namespace platform

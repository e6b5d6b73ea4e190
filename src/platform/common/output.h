// Shared by the two back-ends' output: the one lock of standard output, the progress line of a long copy, and the lines a stop
// prints from a thread of its own.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace platform {

// What each back-end tells the shared output about its console.
namespace console {
bool OutputIsTerminal();  // standard output is a terminal or console window
bool ErrorIsTerminal();   // standard error is
unsigned Columns();       // the width of standard output's terminal, 80 where unknown
bool ClearsToEnd();       // the terminal clears the rest of a line at "\033[K" (else spaces do)
long long Milliseconds(); // a clock that only goes forward
}  // namespace console

// Standard output is written under this lock, a line or a prompt at a
// time: by the program's thread, by the copies' progress, and by a stop.
std::mutex& OutputLock();
// The text, whole: the progress line erased first, and a stop's notice
// after it where it ends a line and the notice was waiting for one.
void WriteOutput(const std::string& text);
// A printf format with its arguments, as text.
std::string FormatText(const char* format, std::va_list args);

// The progress line.  A copy names its file before it begins; the first
// copy to begin while no other holds the line has it; only the thread
// that runs the program draws it, after a second, as the copy goes on.
void NameNextCopy(const char* path);
void BeginCopyProgress(std::uint64_t size);
void AddCopyProgress(std::uint64_t bytes);
void EndCopyProgress();
// The line for a copy of size bytes of which done are copied after
// elapsed milliseconds, fitted to a terminal columns wide.
std::string FormatProgressLine(const std::string& fileName, std::uint64_t size, std::uint64_t done,
                               long long elapsed, unsigned columns);
// On the printing thread: the line drawn when due, or erased once no copy
// holds it; on a terminal only.
void ShowProgressLine();
// The line, if shown, is erased; EraseProgressLineHeld where the caller
// holds the output lock.
void EraseProgressLine();
void EraseProgressLineHeld();

// Stops.  The texts of CatchStopSignals; then the first stop's notice,
// printed now where the output stands at a line's start, else once it
// does (from any thread); and a second stop's last words, printed after
// all output so far, waiting a moment at most for a write in progress.
void SetStopTexts(const char* notice, bool (*lastWords)(std::string* words));
void AnnounceStop();
void SayLastWords();

}  // namespace platform

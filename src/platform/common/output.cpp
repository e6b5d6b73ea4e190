// What both back-ends' output shares: the logic's hook, so that what work
// in flight has to say comes first; standard output under one lock, so
// that a stop's lines, printed on another thread, come between lines and
// never inside one; and those lines.  Where standard output goes to a
// file or a pipe but standard error to a terminal, a stop's lines are
// shown there too: the user who pressed Ctrl-C sees them.
#include "platform/common/output.h"

#include <atomic>
#include <chrono>
#include <cstdio>

namespace platform {
namespace {

void (*beforeOutput)() = nullptr;
bool inBeforeOutput = false;

bool atLineStart = true;         // the last text written ended a line; under the lock
bool noticeWaits = false;        // the stop's notice waits for a line's end; under the lock
const char* stopNotice = "";
std::string (*stopLastWords)() = nullptr;

constexpr auto kLastWordsWait = std::chrono::milliseconds(500);

// Under the lock.
void Emit(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (!text.empty()) atLineStart = text.back() == '\n';
}

// A stop's line: to standard output, and to the terminal where that is
// not it.
void EmitStopLine(const std::string& line) {
    Emit(line);
    std::fflush(stdout);
    if (!console::OutputIsTerminal() && console::ErrorIsTerminal()) {
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
}

}  // namespace

void SetBeforeOutput(void (*hook)()) { beforeOutput = hook; }

void RunBeforeOutput() {
    if (beforeOutput == nullptr || inBeforeOutput) return;
    SavedError error = SaveLastError();
    inBeforeOutput = true;
    beforeOutput();
    inBeforeOutput = false;
    RestoreLastError(error);
}

std::recursive_timed_mutex& OutputLock() {
    static std::recursive_timed_mutex& lock = *new std::recursive_timed_mutex;  // never destroyed: used at exit
    return lock;
}

void WriteOutput(const std::string& text) {
    std::lock_guard<std::recursive_timed_mutex> hold(OutputLock());
    EraseProgressLine();
    Emit(text);
    if (noticeWaits && atLineStart) {
        noticeWaits = false;
        EmitStopLine(stopNotice);
    }
}

std::string FormatText(const char* format, std::va_list args) {
    std::va_list again;
    va_copy(again, args);
    char small[256];
    int length = std::vsnprintf(small, sizeof small, format, args);
    std::string text;
    if (length < 0) {
        va_end(again);
        return text;
    }
    if (static_cast<std::size_t>(length) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(length));
    } else {
        text.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<std::size_t>(length));
    }
    va_end(again);
    return text;
}

void SetStopTexts(const char* notice, std::string (*lastWords)()) {
    stopNotice = notice;
    stopLastWords = lastWords;
}

void AnnounceStop() {
    std::lock_guard<std::recursive_timed_mutex> hold(OutputLock());
    EraseProgressLine();
    if (!atLineStart) {
        noticeWaits = true;
        return;
    }
    EmitStopLine(stopNotice);
}

void SayLastWords() {
    std::string words = stopLastWords != nullptr ? stopLastWords() : "";
    std::unique_lock<std::recursive_timed_mutex> hold(OutputLock(), kLastWordsWait);
    if (!hold.owns_lock()) return;
    EraseProgressLine();
    if (!atLineStart) Emit("\n");
    if (!words.empty()) EmitStopLine(words);
    std::fflush(stdout);
}

}  // namespace platform

// What both back-ends' output shares: standard output under one lock, so
// that a stop's lines, printed on another thread, come between lines and
// never inside one; and those lines.  Where standard output goes to a
// file or a pipe but standard error to a terminal, a stop's lines are
// shown there too: the user who pressed Ctrl-C sees them.
#include "platform/common/output.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace platform {
namespace {

bool atLineStart = true;         // the last text written ended a line; under the lock
bool noticeWaits = false;        // the stop's notice waits for a line's end; under the lock
const char* stopNotice = "";
bool (*stopLastWords)(std::string* words) = nullptr;

constexpr auto kLastWordsWait = std::chrono::milliseconds(500);
constexpr auto kLastWordsPoll = std::chrono::milliseconds(5);
// A batch's deletes keep the last words' count busy: long enough for those
// of a slow disk.
constexpr auto kLastWordsBusy = std::chrono::milliseconds(10000);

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

std::mutex& OutputLock() {
    static std::mutex& lock = *new std::mutex;  // never destroyed: used at exit
    return lock;
}

void WriteOutput(const std::string& text) {
    std::lock_guard<std::mutex> hold(OutputLock());
    EraseProgressLineHeld();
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

void SetStopTexts(const char* notice, bool (*lastWords)(std::string* words)) {
    stopNotice = notice;
    stopLastWords = lastWords;
}

void AnnounceStop() {
    std::lock_guard<std::mutex> hold(OutputLock());
    EraseProgressLineHeld();
    if (!atLineStart) {
        noticeWaits = true;
        return;
    }
    EmitStopLine(stopNotice);
}

// The words are asked for under the lock: no line comes between them and
// what they speak of.  What they count may be busy with a line of its own
// (a move's lines are printed holding it): the lock is then let go for
// that line and taken again.  Both waits are polled rather than timed, a
// wait the thread checker cannot follow, and both are bounded: a second
// stop ends the process even when the output or the run is stuck.
void SayLastWords() {
    std::unique_lock<std::mutex> hold(OutputLock(), std::defer_lock);
    std::string words;
    auto outputWaited = std::chrono::milliseconds(0), wordsWaited = outputWaited;
    for (;;) {
        if (hold.try_lock()) {
            if (stopLastWords == nullptr || stopLastWords(&words)) break;
            hold.unlock();
            if ((wordsWaited += kLastWordsPoll) >= kLastWordsBusy) return;
        } else if ((outputWaited += kLastWordsPoll) >= kLastWordsWait) {
            return;
        }
        std::this_thread::sleep_for(kLastWordsPoll);
    }
    EraseProgressLineHeld();
    if (!atLineStart) Emit("\n");
    if (!words.empty()) EmitStopLine(words);
    std::fflush(stdout);
}

}  // namespace platform

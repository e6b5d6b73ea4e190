// The progress line of a long copy, on a terminal or console only:
//   "  41%  video archive.mkv  860 MiB of 2.0 GiB  412 MiB/s  0:03 left"
// drawn over itself from the start of the line, a second after the copy
// began and every quarter second after, and erased (by the terminal's
// "clear to the end of the line", or with spaces on a console that has
// none) before anything else is written and once the file is done.  A name too long for the terminal keeps its tail.  Copies
// are made on several threads: the first copy that begins while no other
// holds the line has it; only the thread that runs the program draws it,
// while it waits for the copies or makes one itself.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include "platform/common/output.h"

namespace platform {
namespace {

constexpr long long kProgressAfter = 1000;  // milliseconds of a copy before its line shows
constexpr long long kProgressEvery = 250;   // milliseconds between two drawings of it
constexpr char kShortened[] = "...";
constexpr char kClearToEnd[] = "\033[K";

struct CopyProgress {
    std::atomic<std::uint64_t> size, done;  // bytes of the file, and copied so far
    std::atomic<long long> startedAt;       // milliseconds
    std::string name;                       // the file's name; under the output lock
    long long drawnAt;                      // milliseconds; on the printing thread
    std::size_t shownWidth;                 // characters on the terminal, 0 when none; under the lock
    std::atomic<bool> held;                 // a copy has the line
};

CopyProgress progress = {{0}, {0}, {0}, {}, 0, 0, {false}};
thread_local bool holdsProgress = false;   // this thread's copy has the line
thread_local std::string nextName;         // the name of the copy this thread makes next

// Characters, not bytes: names are UTF-8.
std::size_t Width(const std::string& text) {
    std::size_t width = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;
    return width;
}

// The last characters of text, as many as fit width, with a mark that it
// was cut; nothing where even the mark does not fit.
std::string Tail(const std::string& text, std::size_t width) {
    if (Width(text) <= width) return text;
    const std::size_t mark = sizeof kShortened - 1;
    if (width <= mark) return "";
    std::size_t keep = width - mark, start = text.size();
    while (start > 0 && keep > 0) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) --keep;
    }
    return kShortened + text.substr(start);
}

// 512 B, 3.5 KiB, 860 MiB, 2.0 GiB.
std::string Size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1023.5 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, value < 9.95 ? "%.1f %s" : "%.0f %s", value, units[unit]);
    return text;
}

// 0:03, 12:40, 1:02:03.
std::string Clock(std::uint64_t seconds) {
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60));
    return text;
}

}  // namespace

std::string FormatProgressLine(const std::string& fileName, std::uint64_t size, std::uint64_t done,
                               long long elapsed, unsigned columns) {
    done = std::min(done, size);
    elapsed = std::max(elapsed, 1LL);
    std::uint64_t rate = static_cast<std::uint64_t>(static_cast<double>(done) * 1000 / static_cast<double>(elapsed));
    char percent[8];
    std::snprintf(percent, sizeof percent, "%4u%%", static_cast<unsigned>(size != 0 ? done * 100 / size : 100));
    std::string figures = "  " + Size(done) + " of " + Size(size) + "  " + Size(rate) + "/s";
    if (rate != 0) figures += "  " + Clock((size - done + rate - 1) / rate) + " left";
    // One column spare, so that the line never wraps.
    std::size_t room = columns > 1 ? columns - 1 : 0;
    std::size_t fixed = Width(percent) + 2 + Width(figures);
    std::string name = fixed < room ? Tail(fileName, room - fixed) : "";
    return std::string(percent) + (name.empty() ? "" : "  " + name) + figures;
}

namespace {

// The drawing and the erasing keep the last error: a copy's failure may
// wait to be reported meanwhile.
void DrawProgressLine(long long now) {
    std::lock_guard<std::mutex> hold(OutputLock());
    const SavedError error = SaveLastError();
    std::string line =
        FormatProgressLine(progress.name, progress.size, progress.done, now - progress.startedAt, console::Columns());
    std::size_t width = Width(line);
    std::string text(1, '\r');
    text.append(line);
    if (console::ClearsToEnd()) text.append(kClearToEnd);
    else if (width < progress.shownWidth) text.append(progress.shownWidth - width, ' ');
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    progress.shownWidth = std::max<std::size_t>(width, 1);
    progress.drawnAt = now;
    RestoreLastError(error);
}

}  // namespace

void NameNextCopy(const char* path) {
    std::string name(path);
    std::size_t slash = name.find_last_of("\\/");
    nextName = slash == std::string::npos ? name : name.substr(slash + 1);
}

void BeginCopyProgress(std::uint64_t size) {
    bool free = false;
    if (!progress.held.compare_exchange_strong(free, true)) return;
    holdsProgress = true;
    {
        std::lock_guard<std::mutex> hold(OutputLock());
        progress.name = nextName;
    }
    progress.size = size;
    progress.done = 0;
    progress.startedAt = console::Milliseconds();
}

void AddCopyProgress(std::uint64_t bytes) {
    if (holdsProgress) progress.done += bytes;
    if (OnProgramThread()) ShowCopyProgress();
}

void EndCopyProgress() {
    if (!holdsProgress) return;
    holdsProgress = false;
    progress.held = false;
    if (OnProgramThread()) EraseProgressLine();
}

void ShowProgressLine() {
    if (!console::OutputIsTerminal()) return;
    if (!progress.held) {
        EraseProgressLine();
        return;
    }
    long long now = console::Milliseconds();
    if (progress.size != 0 && now - progress.startedAt >= kProgressAfter && now - progress.drawnAt >= kProgressEvery)
        DrawProgressLine(now);
}

void EraseProgressLine() {
    std::lock_guard<std::mutex> hold(OutputLock());
    EraseProgressLineHeld();
}

void EraseProgressLineHeld() {
    if (progress.shownWidth == 0) return;
    const SavedError error = SaveLastError();
    // Appended piece by piece: GCC 12 warns falsely on a chain of string additions.
    std::string text(1, '\r');
    if (console::ClearsToEnd()) text.append(kClearToEnd);
    else text.append(progress.shownWidth, ' ').append(1, '\r');
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    progress.shownWidth = 0;
    RestoreLastError(error);
}

}  // namespace platform

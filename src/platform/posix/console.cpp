// Console output and single key presses.  On a terminal, keys are read one
// press at a time without Enter (canonical mode and echo off), and the
// terminal's mode is put back on every way out: a normal exit and the
// signals that end a process from the keyboard, and while the program is
// stopped from the keyboard (Ctrl-Z); single key presses come back when it
// goes on (fg).  When standard input is not a terminal, each byte is one
// key press.  One byte of look-ahead lets KeyWaiting see a key, or the end
// of input, without losing it.
//
// A copy that takes longer than a second shows a progress line on a
// terminal, drawn over itself and erased when the file is done; output to
// a file or a pipe never gets one.
//
// During a run the signals that stop a process from outside (interrupt,
// termination, hang-up, a broken output pipe) only ask the run to stop: it
// starts no new file and finishes the ones in hand, then ends with 128 plus
// the signal's number.  A second one ends the process at once, as does one
// that comes while the program waits for a key, when nothing is in hand.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <thread>
#include <unistd.h>

#include "platform/common/output.h"
#include "platform/posix/posix.h"
#include "platform/posix/syscalls.h"

namespace platform {
namespace {

struct KeyInput {
    bool rawWanted;          // keys are read from a terminal, one press at a time
    bool rawMode;            // the terminal's mode has been changed
    struct termios saved;    // the mode to put back
    int lookAhead;           // a byte read ahead, -1 when there is none
    bool ended;              // standard input has ended
};

KeyInput keys = {false, false, {}, -1, false};

// The progress line of a file being copied, on a terminal.  Copies are
// made on several threads: the first copy that begins while no other
// holds the line has it; only the thread that prints draws it, while it
// waits for the copies (ShowCopyProgress) or makes one itself.
struct CopyProgress {
    std::atomic<unsigned long long> size, done;  // bytes of the file, and copied so far
    std::atomic<long long> startedAt;            // milliseconds
    long long drawnAt;                           // milliseconds
    bool shown;                                  // the line is on the terminal
    std::atomic<bool> held;                      // a copy has the line
};

CopyProgress progress = {{0}, {0}, {0}, 0, false, {false}};
thread_local bool holdsProgress = false;  // this thread's copy has the line
const std::thread::id printingThread = std::this_thread::get_id();  // the thread that runs the program

bool OnPrintingThread() { return std::this_thread::get_id() == printingThread; }

constexpr long long kProgressAfter = 1000;  // milliseconds of a copy before its line shows
constexpr long long kProgressEvery = 250;   // milliseconds between two drawings of it

constexpr std::size_t kOutputBuffer = 1 << 16;
constexpr long long kOutputAge = 200;  // milliseconds that output may wait in the buffer
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

bool outputBuffered = false;  // standard output is a file or a pipe
long long flushedAt = 0;      // when the buffer was last written out, in milliseconds

volatile std::sig_atomic_t stopSignal = 0;  // the first stop signal, 0 while none came
bool stopsCaught = false;                   // CatchStopSignals was called

// A wait for a key is interrupted, not resumed, unless flags say otherwise.
void Handle(int signal, void (*handler)(int), int flags = 0) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    posix::sys.sigaction(signal, &action, nullptr);
}

void RestoreOnSignal(int signal) {
    posix::RestoreConsole();
    Handle(signal, SIG_DFL);
    std::raise(signal);
}

void OnStopSignal(int signal) {
    if (stopSignal == 0) {
        stopSignal = signal;
        return;
    }
    // Each write to a broken pipe raises it again, and output is still
    // written while the run finishes the files in hand.
    if (signal == SIGPIPE) return;
    posix::RestoreConsole();
    ::_exit(128 + signal);
}

// A stop that comes while a key is awaited: the transfer has finished its
// work before every question, so the run ends here.
void StopIfAsked() {
    if (stopSignal != 0) ExitProcess(128 + stopSignal);
}

// Canonical mode and echo off, from the mode the program found.
bool ApplyRawMode() {
    struct termios raw = keys.saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (posix::sys.tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;
    keys.rawMode = true;
    return true;
}

// Ctrl-Z: the terminal has its mode back while the program is stopped.
// The stop is then made as the default would make it.
void OnKeyboardStop(int signal) {
    const int savedErrno = errno;
    posix::RestoreConsole();
    Handle(signal, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, signal);
    posix::sys.sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    std::raise(signal);
    Handle(signal, OnKeyboardStop, SA_RESTART);
    errno = savedErrno;
}

// Going on after any stop (fg, SIGCONT): single key presses again, the
// shell having put the terminal in its own mode meanwhile.
void OnContinue(int) {
    const int savedErrno = errno;
    if (keys.rawWanted) ApplyRawMode();
    errno = savedErrno;
}

void EnterRawMode() {
    if (keys.rawWanted || !posix::sys.isatty(STDIN_FILENO) || posix::sys.tcgetattr(STDIN_FILENO, &keys.saved) != 0)
        return;
    if (!ApplyRawMode()) return;
    keys.rawWanted = true;
    std::atexit(posix::RestoreConsole);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        if (!stopsCaught || s == SIGQUIT) Handle(s, RestoreOnSignal);
    Handle(SIGTSTP, OnKeyboardStop, SA_RESTART);
    Handle(SIGCONT, OnContinue, SA_RESTART);
}

// Reads one byte into the look-ahead when one can be had without waiting,
// or waiting when asked to.
void FillLookAhead(bool wait) {
    if (keys.lookAhead >= 0 || keys.ended) return;
    EnterRawMode();
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    if (!wait) {
        int ready = posix::sys.poll(&p, 1, 0);
        // Input that cannot even be polled can never give a key.
        if (ready < 0 && errno != EINTR) keys.ended = true;
        if (ready <= 0) return;
    }
    unsigned char byte = 0;
    ssize_t got;
    do {
        got = posix::sys.read(STDIN_FILENO, &byte, 1);
        if (got < 0 && errno == EINTR) StopIfAsked();
    } while (got < 0 && errno == EINTR);
    if (got == 1) keys.lookAhead = byte;
    else keys.ended = true;
}

// Output that goes to a file or a pipe is written in large blocks, and at
// the latest once it has waited kOutputAge; on a terminal each line shows
// as it is printed.  Everything is flushed before every wait for a key and
// at exit.
void PrepareOutput() {
    static bool prepared = false;
    if (prepared) return;
    prepared = true;
    outputBuffered = !posix::sys.isatty(STDOUT_FILENO);
    if (outputBuffered) std::setvbuf(stdout, nullptr, _IOFBF, kOutputBuffer);
}

// On a clock that only goes forward.
long long Milliseconds() {
    struct timespec now = {};
    posix::sys.clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The progress line is drawn over itself, from the start of the line.
void DrawProgress(long long now) {
    unsigned long long size = progress.size, done = std::min<unsigned long long>(progress.done, size);
    double seconds = static_cast<double>(now - progress.startedAt) / 1000;
    std::printf("\r%3llu%%  %llu of %llu bytes  %.1f MB/s\033[K", done * 100 / size, done, size,
                static_cast<double>(done) / 1e6 / seconds);
    std::fflush(stdout);
    progress.drawnAt = now;
    progress.shown = true;
}

void EraseProgress() {
    if (!progress.shown) return;
    std::printf("\r\033[K");
    std::fflush(stdout);
    progress.shown = false;
}

}  // namespace

namespace posix {
void BeginCopyProgress(off_t size) {
    bool free = false;
    if (!progress.held.compare_exchange_strong(free, true)) return;
    holdsProgress = true;
    progress.size = static_cast<unsigned long long>(size);
    progress.done = 0;
    progress.startedAt = Milliseconds();
}

void AddCopyProgress(off_t bytes) {
    if (holdsProgress) progress.done += static_cast<unsigned long long>(bytes);
    if (OnPrintingThread()) ShowCopyProgress();
}

void EndCopyProgress() {
    if (!holdsProgress) return;
    holdsProgress = false;
    progress.held = false;
    if (OnPrintingThread()) EraseProgress();
}

void RestoreConsole() {
    if (!keys.rawMode) return;
    posix::sys.tcsetattr(STDIN_FILENO, TCSANOW, &keys.saved);
    keys.rawMode = false;
}
}  // namespace posix

bool KeyWaiting() {
    StopIfAsked();
    FillLookAhead(false);
    return keys.lookAhead >= 0 || keys.ended;
}

int ReadKey(bool echo) {
    FillLookAhead(true);
    int key = keys.lookAhead;
    keys.lookAhead = -1;
    if (key >= 0 && echo) {
        PrepareOutput();
        std::putchar(key);
        std::fflush(stdout);
    }
    return key;
}

void Sleep(DWORD milliseconds) {
    struct timespec t = {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (posix::sys.nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

void ShowCopyProgress() {
    PrepareOutput();
    if (outputBuffered) {
        FlushOutputWhenDue();
        return;
    }
    if (!progress.held) {
        EraseProgress();
        return;
    }
    long long now = Milliseconds();
    if (progress.size != 0 && now - progress.startedAt >= kProgressAfter && now - progress.drawnAt >= kProgressEvery)
        DrawProgress(now);
}

void Print(const char* format, ...) {
    RunBeforeOutput();
    PrepareOutput();
    EraseProgress();
    std::va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    FlushOutputWhenDue();
}

void FlushOutput() {
    std::fflush(stdout);
    flushedAt = Milliseconds();
}

void FlushOutputWhenDue() {
    if (outputBuffered && Milliseconds() - flushedAt >= kOutputAge) FlushOutput();
}

void ExitProcess(int status) {
    std::fflush(stdout);
    posix::FinishReleases();
    posix::NarrowDirectoriesMade();
    posix::RestoreConsole();
    std::exit(status);
}

void CatchStopSignals() {
    stopsCaught = true;
    for (int s : kStopSignals) Handle(s, OnStopSignal);
}

int StopSignal() { return stopSignal; }

}  // namespace platform

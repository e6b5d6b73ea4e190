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
// terminal (common/progress.cpp); output to a file or a pipe never gets one.
//
// During a run the signals that stop a process from outside (interrupt,
// termination, hang-up, a broken output pipe) only ask the run to stop: it
// starts no new file and finishes the ones in hand, then ends with 128 plus
// the signal's number.  Interrupt, termination and hang-up are blocked in
// every thread of the run and taken by a thread of their own, which can
// print and lock as no signal handler may: it prints the first one's
// notice at once, and at a second prints the run's last words and ends
// the process.  A stop that comes while the program waits for a key, when
// nothing is in hand, ends it there.  A broken pipe is the writing
// thread's own signal, so it keeps a handler, which asks for the stop.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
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
    // Read and written by signal handlers and the stops' thread as well.
    std::atomic<bool> rawWanted;  // keys are read from a terminal, one press at a time
    std::atomic<bool> rawMode;    // the terminal's mode has been changed
    struct termios saved;    // the mode to put back
    int lookAhead;           // a byte read ahead, -1 when there is none
    bool ended;              // standard input has ended
};

KeyInput keys = {false, false, {}, -1, false};

constexpr std::size_t kOutputBuffer = 1 << 16;
constexpr long long kOutputAge = 200;  // milliseconds that output may wait in the buffer
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};  // taken by the stops' thread

bool outputBuffered = false;  // standard output is a file or a pipe
long long flushedAt = 0;      // when the buffer was last written out, in milliseconds

std::atomic<int> stopSignal{0};    // the first stop signal, 0 while none came
std::atomic<bool> awaitingKey{false};  // the program's thread polls for a key
bool stopsCaught = false;          // CatchStopSignals was called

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

// Further broken pipes come at each write while the run finishes the
// files in hand.
void OnBrokenPipe(int signal) {
    int none = 0;
    stopSignal.compare_exchange_strong(none, signal);
}

sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kStopSignals) sigaddset(&set, s);
    return set;
}

// The stops' own thread.  Its first stop is announced unless a key is
// awaited (the wait ends the run); a second ends the process at once.
void TakeStops() {
    const sigset_t set = StopSet();
    for (;;) {
        int signal = posix::sys.sigwaitinfo(&set, nullptr);
        if (signal <= 0) continue;
        int none = 0;
        if (stopSignal.compare_exchange_strong(none, signal)) {
            if (!awaitingKey) AnnounceStop();
            continue;
        }
        SayLastWords();
        posix::NarrowDirectoriesMade();
        posix::RestoreConsole();
        ::_exit(ExitForSignal(signal));
    }
}

// A stop that comes while a key is awaited: the transfer has finished its
// work before every question, so the run ends here.
void StopIfAsked() {
    if (int signal = stopSignal) ExitProcess(ExitForSignal(signal));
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

// The terminal's width in columns, 0 where it tells none.
int TerminalWidth() {
    struct winsize size = {};
    return posix::sys.ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

}  // namespace

namespace console {
bool OutputIsTerminal() {
    PrepareOutput();
    return !outputBuffered;
}

bool ErrorIsTerminal() { return posix::sys.isatty(STDERR_FILENO) != 0; }

bool ClearsToEnd() { return true; }

unsigned Columns() {
    int columns = TerminalWidth();
    return columns > 0 ? static_cast<unsigned>(columns) : 80;
}

long long Milliseconds() {
    struct timespec now = {};
    posix::sys.clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
}  // namespace console

namespace posix {
void RestoreConsole() {
    if (!keys.rawMode.exchange(false)) return;
    posix::sys.tcsetattr(STDIN_FILENO, TCSANOW, &keys.saved);
}
}  // namespace posix

bool KeyWaiting() {
    awaitingKey = true;
    StopIfAsked();
    FillLookAhead(false);
    return keys.lookAhead >= 0 || keys.ended;
}

int ReadKey(bool echo) {
    FillLookAhead(true);
    awaitingKey = false;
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
    if (outputBuffered) FlushOutputWhenDue();
    else ShowProgressLine();
}

void Print(const char* format, ...) {
    AssertOnProgramThread();
    PrepareOutput();
    std::va_list args;
    va_start(args, format);
    std::string text = FormatText(format, args);
    va_end(args);
    WriteOutput(text);
    FlushOutputWhenDue();
}

void FlushOutput() {
    std::fflush(stdout);
    flushedAt = console::Milliseconds();
}

void FlushOutputWhenDue() {
    AssertOnProgramThread();
    if (outputBuffered && console::Milliseconds() - flushedAt >= kOutputAge) FlushOutput();
}

void ExitProcess(int status) {
    EraseProgressLine();
    std::fflush(stdout);
    posix::FinishReleases();
    posix::NarrowDirectoriesMade();
    posix::RestoreConsole();
    std::exit(status);
}

// The stop signals are blocked before the run starts any other thread, so
// that every thread it starts has them blocked too, and only the stops'
// thread takes them.
void CatchStopSignals(const char* notice, bool (*lastWords)(std::string* words)) {
    stopsCaught = true;
    SetStopTexts(notice, lastWords);
    // Settled here, before the stops' thread may look at it.
    PrepareOutput();
    const sigset_t set = StopSet();
    posix::sys.sigprocmask(SIG_BLOCK, &set, nullptr);
    std::thread(TakeStops).detach();
    Handle(SIGPIPE, OnBrokenPipe);
}

int StopSignal() { return stopSignal; }

}  // namespace platform

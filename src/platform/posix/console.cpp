// Console output and single key presses.  On a terminal, keys are read one
// press at a time without Enter (canonical mode and echo off), and the
// terminal's mode is put back on every way out: a normal exit and the
// signals that end a process from the keyboard.  When standard input is not
// a terminal, each byte is one key press.  One byte of look-ahead lets
// KeyWaiting see a key, or the end of input, without losing it.
//
// During a run the signals that stop a process from outside (interrupt,
// termination, hang-up, a broken output pipe) only ask the run to stop: it
// starts no new file and finishes the ones in hand, then ends with 128 plus
// the signal's number.  A second one ends the process at once, as does one
// that comes while the program waits for a key, when nothing is in hand.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "platform/posix/posix.h"
#include "platform/posix/syscalls.h"

namespace platform {
namespace {

struct KeyInput {
    bool rawMode;            // the terminal's mode has been changed
    struct termios saved;    // the mode to put back
    int lookAhead;           // a byte read ahead, -1 when there is none
    bool ended;              // standard input has ended
};

KeyInput keys = {false, {}, -1, false};

constexpr std::size_t kOutputBuffer = 1 << 16;
constexpr long long kOutputAge = 200;  // milliseconds that output may wait in the buffer
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

bool outputBuffered = false;  // standard output is a file or a pipe
long long flushedAt = 0;      // when the buffer was last written out, in milliseconds

volatile std::sig_atomic_t stopSignal = 0;  // the first stop signal, 0 while none came
bool stopsCaught = false;                   // CatchStopSignals was called

void Handle(int signal, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // a wait for a key is interrupted, not resumed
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

void EnterRawMode() {
    if (keys.rawMode || !posix::sys.isatty(STDIN_FILENO) || posix::sys.tcgetattr(STDIN_FILENO, &keys.saved) != 0)
        return;
    struct termios raw = keys.saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (posix::sys.tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
    keys.rawMode = true;
    std::atexit(posix::RestoreConsole);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        if (!stopsCaught || s == SIGQUIT) Handle(s, RestoreOnSignal);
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

}  // namespace

namespace posix {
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

void Print(const char* format, ...) {
    PrepareOutput();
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
    posix::RestoreConsole();
    std::exit(status);
}

void CatchStopSignals() {
    stopsCaught = true;
    for (int s : kStopSignals) Handle(s, OnStopSignal);
}

int StopSignal() { return stopSignal; }

}  // namespace platform

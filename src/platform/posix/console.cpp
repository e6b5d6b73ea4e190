// Console output and single key presses.  On a terminal, keys are read one
// press at a time without Enter (canonical mode and echo off), and the
// terminal's mode is put back on every way out: a normal exit and the
// signals that end a process from the keyboard.  When standard input is not
// a terminal, each byte is one key press.  One byte of look-ahead lets
// KeyWaiting see a key, or the end of input, without losing it.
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

void RestoreOnSignal(int signal) {
    posix::RestoreConsole();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void EnterRawMode() {
    if (keys.rawMode || !::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &keys.saved) != 0) return;
    struct termios raw = keys.saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
    keys.rawMode = true;
    std::atexit(posix::RestoreConsole);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(s, RestoreOnSignal);
}

// Reads one byte into the look-ahead when one can be had without waiting,
// or waiting when asked to.
void FillLookAhead(bool wait) {
    if (keys.lookAhead >= 0 || keys.ended) return;
    EnterRawMode();
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    if (!wait && ::poll(&p, 1, 0) <= 0) return;
    unsigned char byte = 0;
    ssize_t got;
    do {
        got = ::read(STDIN_FILENO, &byte, 1);
    } while (got < 0 && errno == EINTR);
    if (got == 1) keys.lookAhead = byte;
    else keys.ended = true;
}

// Output that goes to a file or a pipe is written in large blocks; on a
// terminal each line shows as it is printed.  Everything is flushed before
// every wait for a key and at exit.
void PrepareOutput() {
    static bool prepared = false;
    if (prepared) return;
    prepared = true;
    if (!::isatty(STDOUT_FILENO)) std::setvbuf(stdout, nullptr, _IOFBF, kOutputBuffer);
}

}  // namespace

namespace posix {
void RestoreConsole() {
    if (!keys.rawMode) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &keys.saved);
    keys.rawMode = false;
}
}  // namespace posix

bool KeyWaiting() {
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
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

void Print(const char* format, ...) {
    PrepareOutput();
    std::va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

void FlushOutput() { std::fflush(stdout); }

void ExitProcess(int status) {
    std::fflush(stdout);
    posix::FinishReleases();
    posix::DiscardHeld();
    posix::RestoreConsole();
    std::exit(status);
}

}  // namespace platform

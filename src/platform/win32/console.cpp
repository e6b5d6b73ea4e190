// Console output and single key presses.  When standard input is a console,
// keys come from its input records, which arrive one per key event whatever
// the console's mode, so the mode is never changed and nothing has to be
// put back on the way out.  Otherwise (a pipe or a file) each byte is one
// key press: pipes cannot be asked whether a byte is waiting everywhere
// (PeekNamedPipe fails under Wine), so the test for a waiting key is a
// blocking read of one byte into a look-ahead, which also sees the end of
// input.  The output and key calls keep the last-error value as they found
// it, so a failure's code survives the messages printed about it.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/win32/win32.h"

namespace platform {
namespace {

struct KeyInput {
    bool probed;     // standard input has been looked at
    bool console;    // standard input is a console
    HANDLE input;    // the standard input handle
    int lookAhead;   // a byte read ahead, -1 when there is none
    bool ended;      // input has ended or can no longer be read
};

KeyInput keys = {false, false, nullptr, -1, false};

void ProbeInput() {
    if (keys.probed) return;
    keys.probed = true;
    keys.input = ::GetStdHandle(STD_INPUT_HANDLE);
    ::DWORD mode = 0;
    keys.console = ::GetConsoleMode(keys.input, &mode) != 0;
}

// A modifier pressed alone is not a key press, nor is any key's release.
bool IsKeyPress(const ::INPUT_RECORD& record) {
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) return false;
    switch (record.Event.KeyEvent.wVirtualKeyCode) {
        case VK_SHIFT:
        case VK_CONTROL:
        case VK_MENU:
        case VK_CAPITAL:
        case VK_NUMLOCK:
        case VK_SCROLL: return false;
        default: return true;
    }
}

// Drops the records ahead of the first key press, so that a press is
// what the next read finds.
bool ConsoleKeyWaiting() {
    for (;;) {
        ::INPUT_RECORD record;
        ::DWORD count = 0;
        if (!::PeekConsoleInputA(keys.input, &record, 1, &count)) break;
        if (count == 0) return false;
        if (IsKeyPress(record)) return true;
        if (!::ReadConsoleInputA(keys.input, &record, 1, &count)) break;
    }
    keys.ended = true;
    return true;
}

int ConsoleReadKey() {
    ::INPUT_RECORD record;
    ::DWORD count = 0;
    while (::ReadConsoleInputA(keys.input, &record, 1, &count) && count == 1) {
        if (IsKeyPress(record)) return static_cast<unsigned char>(record.Event.KeyEvent.uChar.AsciiChar);
    }
    keys.ended = true;
    return -1;
}

void FillLookAhead() {
    if (keys.lookAhead >= 0 || keys.ended) return;
    unsigned char byte = 0;
    ::DWORD got = 0;
    if (::ReadFile(keys.input, &byte, 1, &got, nullptr) && got == 1) keys.lookAhead = byte;
    else keys.ended = true;  // end of file, a closed pipe, or no input at all
}

}  // namespace

bool KeyWaiting() {
    const ::DWORD saved = ::GetLastError();
    ProbeInput();
    bool waiting = true;
    if (keys.console && !keys.ended) waiting = ConsoleKeyWaiting();
    else FillLookAhead();
    ::SetLastError(saved);
    return waiting;
}

int ReadKey(bool echo) {
    const ::DWORD saved = ::GetLastError();
    ProbeInput();
    int key = -1;
    if (keys.console && !keys.ended) {
        key = ConsoleReadKey();
    } else {
        FillLookAhead();
        key = keys.lookAhead;
        keys.lookAhead = -1;
    }
    if (key >= 0 && echo) {
        std::putchar(key);
        std::fflush(stdout);
    }
    ::SetLastError(saved);
    return key;
}

void Sleep(DWORD milliseconds) { ::Sleep(milliseconds); }

void Print(const char* format, ...) {
    const ::DWORD saved = ::GetLastError();
    std::va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    ::SetLastError(saved);
}

void FlushOutput() {
    const ::DWORD saved = ::GetLastError();
    std::fflush(stdout);
    ::SetLastError(saved);
}

void ExitProcess(int status) {
    std::fflush(stdout);
    std::exit(status);
}

}  // namespace platform

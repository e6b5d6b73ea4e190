// Console output and single key presses.  Output is UTF-8, to a console
// whose output code page is UTF-8 while the program runs (put back on the
// way out).  When standard input is a console, keys come from its input
// records, which arrive one per key event whatever the console's mode, so
// the mode is never changed.  Otherwise (a pipe or a file) each byte is one
// key press: pipes cannot be asked whether a byte is waiting everywhere
// (PeekNamedPipe fails under Wine), so the test for a waiting key is a
// blocking read of one byte into a look-ahead, which also sees the end of
// input.  The output and key calls keep the last-error value as they found
// it, so a failure's code survives the messages printed about it.
//
// Stops come from the console's control handler, which the system runs on
// a thread of its own: Ctrl-C, Ctrl-Break and the console's close are
// numbered as the C runtime numbers SIGINT (2) and SIGBREAK (21), and the
// close as a hang-up (1); output that finds its pipe broken asks for the
// stop as SIGPIPE (13) would.  The first asks the run to stop and prints
// its notice; a second prints the run's last words and ends the process at
// once, as does any while the run waits for a key, the run's work then
// being done.  A copy that takes longer than a second shows a progress
// line on a console (common/progress.cpp), never in redirected output.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/common/output.h"
#include "platform/win32/syscalls.h"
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

constexpr int kHangUp = 1;
constexpr int kInterrupt = 2;
constexpr int kBrokenPipe = 13;
constexpr int kBreak = 21;
constexpr ::ULONGLONG kOutputAge = 200;  // milliseconds that output may wait in the C runtime's buffer

// Where the main thread is with respect to a wait for a key.
enum KeyWait { kNotWaiting, kWaiting, kEndingInWait };

std::atomic<int> stopSignal{0};              // the first stop's number, 0 while none came
std::atomic<int> keyWait{kNotWaiting};       // a KeyWait
::ULONGLONG flushedAt = 0;                   // when output was last written out, in milliseconds

// The console's output code page before the run; 0 when there is no
// console or nothing is to be put back.  Set before the stop handler is.
::UINT consoleCodePage = 0;

void PutBackCodePage() {
    if (consoleCodePage != 0) win32::Sys().SetConsoleOutputCP(consoleCodePage);
}

// The first stop of a run asks for the stop; true when one had come before.
bool AskToStop(int signal) {
    int none = 0;
    return !stopSignal.compare_exchange_strong(none, signal);
}

int SignalOf(::DWORD event) {
    switch (event) {
        case CTRL_C_EVENT: return kInterrupt;
        case CTRL_BREAK_EVENT: return kBreak;
        case CTRL_CLOSE_EVENT: return kHangUp;
        default: return 0;
    }
}

// On the handler's thread.  A second stop ends the process at once.  One
// during a wait for a key ends it in the usual way, the main thread being
// blocked in its read (and kept from going on should the read end now):
// everything printed was flushed before the wait.
::BOOL WINAPI OnConsoleEvent(::DWORD event) {
    const int signal = SignalOf(event);
    if (signal == 0) return FALSE;  // log-off and shut-down end the process as usual
    if (AskToStop(signal)) {
        SayLastWords();
        PutBackCodePage();
        win32::Sys().ExitProcess(ExitForSignal(signal));
    }
    int waiting = kWaiting;
    if (keyWait.compare_exchange_strong(waiting, kEndingInWait)) platform::ExitProcess(ExitForSignal(signal));
    AnnounceStop();
    // Returning from a close lets the system end the process now; it waits
    // a few seconds while the handler runs, time for the run to finish.
    if (event == CTRL_CLOSE_EVENT)
        for (;;) win32::Sys().Sleep(INFINITE);
    return TRUE;
}

// Output is buffered, so a broken pipe shows at some later print or at a
// flush; the stream's error is cleared so that each failure is seen once.
// Windows says 109 or 232 for a pipe whose reader has gone, Wine 233, and
// the C runtime makes EPIPE of the first two only.
bool BrokenPipe(::DWORD error) {
    return errno == EPIPE || error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA ||
           error == ERROR_PIPE_NOT_CONNECTED;
}

void NoteOutputFailure() {
    if (!std::ferror(stdout)) return;
    if (BrokenPipe(win32::Sys().GetLastError())) AskToStop(kBrokenPipe);
    std::clearerr(stdout);
}

void FlushAndNote() {
    std::fflush(stdout);
    flushedAt = win32::Sys().GetTickCount64();
    NoteOutputFailure();
}

// A read that may wait for a key.  A stop asked before it, or while it
// waits (by the handler), ends the process; the wait is marked before the
// stop is looked at, and the handler sets the stop before it looks at the
// mark, so one of the two sees the other.
template <typename Read>
auto WaitForKey(Read read) {
    FlushAndNote();
    keyWait = kWaiting;
    if (const int signal = stopSignal) platform::ExitProcess(ExitForSignal(signal));
    auto result = read();
    int waiting = kWaiting;
    // The handler is ending the process: nothing more is done here.
    if (!keyWait.compare_exchange_strong(waiting, kNotWaiting))
        for (;;) win32::Sys().Sleep(INFINITE);
    return result;
}

void ProbeInput() {
    if (keys.probed) return;
    keys.probed = true;
    keys.input = win32::Sys().GetStdHandle(STD_INPUT_HANDLE);
    ::DWORD mode = 0;
    keys.console = win32::Sys().GetConsoleMode(keys.input, &mode) != 0;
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
        if (!win32::Sys().PeekConsoleInputA(keys.input, &record, 1, &count)) break;
        if (count == 0) return false;
        if (IsKeyPress(record)) return true;
        if (!win32::Sys().ReadConsoleInputA(keys.input, &record, 1, &count)) break;
    }
    keys.ended = true;
    return true;
}

int ConsoleReadKey() {
    ::INPUT_RECORD record;
    ::DWORD count = 0;
    while (win32::Sys().ReadConsoleInputA(keys.input, &record, 1, &count) && count == 1) {
        if (IsKeyPress(record)) return static_cast<unsigned char>(record.Event.KeyEvent.uChar.AsciiChar);
    }
    keys.ended = true;
    return -1;
}

void FillLookAhead() {
    if (keys.lookAhead >= 0 || keys.ended) return;
    unsigned char byte = 0;
    ::DWORD got = 0;
    if (win32::Sys().ReadFile(keys.input, &byte, 1, &got, nullptr) && got == 1) keys.lookAhead = byte;
    else keys.ended = true;  // end of file, a closed pipe, or no input at all
}

}  // namespace

bool KeyWaiting() {
    const ::DWORD saved = win32::Sys().GetLastError();
    ProbeInput();
    const bool waiting = WaitForKey([] {
        if (keys.console && !keys.ended) return ConsoleKeyWaiting();
        FillLookAhead();
        return true;
    });
    win32::Sys().SetLastError(saved);
    return waiting;
}

int ReadKey(bool echo) {
    const ::DWORD saved = win32::Sys().GetLastError();
    ProbeInput();
    const int key = WaitForKey([] {
        if (keys.console && !keys.ended) return ConsoleReadKey();
        FillLookAhead();
        const int byte = keys.lookAhead;
        keys.lookAhead = -1;
        return byte;
    });
    if (key >= 0 && echo) {
        std::putchar(key);
        FlushAndNote();
    }
    win32::Sys().SetLastError(saved);
    return key;
}

void Sleep(DWORD milliseconds) { win32::Sys().Sleep(milliseconds); }

void Print(const char* format, ...) {
    AssertOnProgramThread();
    const ::DWORD saved = win32::Sys().GetLastError();
    std::va_list args;
    va_start(args, format);
    std::string text = FormatText(format, args);
    va_end(args);
    WriteOutput(text);
    NoteOutputFailure();
    FlushOutputWhenDue();
    win32::Sys().SetLastError(saved);
}

void FlushOutput() {
    const ::DWORD saved = win32::Sys().GetLastError();
    FlushAndNote();
    win32::Sys().SetLastError(saved);
}

void FlushOutputWhenDue() {
    AssertOnProgramThread();
    if (win32::Sys().GetTickCount64() - flushedAt >= kOutputAge) FlushOutput();
}

void ShowCopyProgress() {
    if (console::OutputIsTerminal()) ShowProgressLine();
    else FlushOutputWhenDue();
}

void ExitProcess(int status) {
    EraseProgressLine();
    std::fflush(stdout);
    std::exit(status);
}

namespace win32 {

void UseUtf8Console() {
    const ::UINT page = Sys().GetConsoleOutputCP();
    if (page == 0 || page == CP_UTF8 || !Sys().SetConsoleOutputCP(CP_UTF8)) return;
    consoleCodePage = page;
    std::atexit(PutBackCodePage);
}

}  // namespace win32

void CatchStopSignals(const char* notice, bool (*lastWords)(std::string* words)) {
    SetStopTexts(notice, lastWords);
    win32::Sys().SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

namespace console {
namespace {

bool IsConsole(::DWORD which) {
    ::DWORD mode = 0;
    return win32::Sys().GetConsoleMode(win32::Sys().GetStdHandle(which), &mode) != 0;
}

}  // namespace

bool OutputIsTerminal() {
    static const bool console = IsConsole(STD_OUTPUT_HANDLE);
    return console;
}

bool ErrorIsTerminal() { return IsConsole(STD_ERROR_HANDLE); }

// A console takes VT sequences only in a mode of its own, which older
// systems lack.
bool ClearsToEnd() { return false; }

unsigned Columns() {
    ::CONSOLE_SCREEN_BUFFER_INFO info;
    if (!win32::Sys().GetConsoleScreenBufferInfo(win32::Sys().GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 80;
    return static_cast<unsigned>(info.srWindow.Right - info.srWindow.Left + 1);
}

long long Milliseconds() { return static_cast<long long>(win32::Sys().GetTickCount64()); }

}  // namespace console

int StopSignal() { return stopSignal; }

}  // namespace platform

// Single-key prompts.  Keys are polled, never read as lines.  When standard
// input has ended, no answer can ever come: the program says so and stops
// as if the user had chosen to stop, instead of polling for ever.
#include "console/console.h"

#include "errors/errors.h"
#include "platform/platform.h"
#include "text/ascii_case.h"

namespace {

[[noreturn]] void StopAtEndOfInput() {
    platform::Print("\nNo key can be read: input has ended. Stopping KELVOR.\n");
    platform::ExitProcess(ExitStopped);
}

void WaitForKeyPress(platform::DWORD pollMilliseconds) {
    platform::FlushOutput();
    while (!platform::KeyWaiting()) platform::Sleep(pollMilliseconds);
}

}  // namespace

char AskLetter(const char* question, const char* kind) {
    platform::Print("%s\n", question);
    for (;;) {
        platform::Print("Type %s:  ", kind);
        WaitForKeyPress(300);
        int key = platform::ReadKey(true);
        if (key < 0) StopAtEndOfInput();
        platform::Print("\n\n");
        char letter = ToUpperAscii(static_cast<char>(key));
        if (letter >= 'A' && letter <= 'Z') return letter;
    }
}

int AskYesNo(const char* question) {
    for (;;) {
        char answer = AskLetter(question, "y for Yes or n for No");
        if (answer == 'Y') return 0;
        if (answer == 'N') return 1;
    }
}

int WaitForKey() {
    platform::Sleep(500);
    platform::Print("\nHit a key to continue...");
    WaitForKeyPress(200);
    int key = platform::ReadKey(false);
    if (key < 0) StopAtEndOfInput();
    return key;
}

// Single-key prompts.  Keys are polled, never read as lines.  When standard
// input has ended (or cannot be read), no answer can ever come: a yes/no
// question then takes its safe answer, no, as cp -i and mv -i do at end of
// input, says so in one line, and the run goes on.  The help's letter
// prompt and its pauses have no safe answer: there the end of input ends
// the program as quitting the help does.
#include "console/console.h"

#include "errors/errors.h"
#include "platform/platform.h"
#include "text/ascii_case.h"

namespace {

bool lastAnswerForLackOfInput = false;

[[noreturn]] void StopAtEndOfInput() {
    platform::Print("\nNo key can be read: input has ended. Stopping KELVOR.\n");
    platform::ExitProcess(ExitHelpQuit);
}

void WaitForKeyPress(platform::DWORD pollMilliseconds) {
    platform::FlushOutput();
    while (!platform::KeyWaiting()) platform::Sleep(pollMilliseconds);
}

// The letter typed at the question, upper-cased; 0 once input has ended.
char ReadLetter(const char* question, const char* kind) {
    platform::Print("%s\n", question);
    for (;;) {
        platform::Print("Type %s:  ", kind);
        WaitForKeyPress(300);
        int key = platform::ReadKey(true);
        if (key < 0) return 0;
        platform::Print("\n\n");
        char letter = ToUpperAscii(static_cast<char>(key));
        if (letter >= 'A' && letter <= 'Z') return letter;
    }
}

}  // namespace

char AskLetter(const char* question, const char* kind) {
    char letter = ReadLetter(question, kind);
    if (letter == 0) StopAtEndOfInput();
    return letter;
}

int AskYesNo(const char* question) {
    lastAnswerForLackOfInput = false;
    for (;;) {
        char answer = ReadLetter(question, "y for Yes or n for No");
        if (answer == 0) {
            platform::Print("\n        No key can be read: answered n.\n");
            lastAnswerForLackOfInput = true;
            return 1;
        }
        if (answer == 'Y') return 0;
        if (answer == 'N') return 1;
    }
}

bool AnsweredForLackOfInput() { return lastAnswerForLackOfInput; }

int WaitForKey() {
    platform::Sleep(500);
    platform::Print("\nHit a key to continue...");
    WaitForKeyPress(200);
    int key = platform::ReadKey(false);
    if (key < 0) StopAtEndOfInput();
    return key;
}

// Console dialogue: single-key prompts and the interactive help.
#pragma once

char AskLetter(const char* question, const char* kind);
int AskYesNo(const char* question);  // 0 for yes, 1 for no
// Whether the last yes/no answer was the no given because input had ended.
bool AnsweredForLackOfInput();
int WaitForKey();
[[noreturn]] void ShowHelp();
void PrintCommandLineUsage();  // --help: the plain usage text
void PrintVersion();           // --version: "kelvor VERSION"

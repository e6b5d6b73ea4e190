// The start of a Windows process: the console set to show the UTF-8 that
// all output is, and the arguments read from the wide command line, since
// the C runtime's argument vector holds them in the ANSI code page, which
// has no room for most names.
#include <string>
#include <vector>

#include "platform/win32/syscalls.h"
#include "platform/win32/win32.h"

namespace platform {

using win32::Sys;

char** StartUp(int* argc, char**) {
    win32::UseUtf8Console();
    // Kept for the whole run: RunState's texts point into the arguments.
    static std::vector<std::string> texts;
    static std::vector<char*> argv;
    int count = 0;
    wchar_t** wide = Sys().CommandLineToArgvW(Sys().GetCommandLineW(), &count);
    if (wide == nullptr) {
        Print("The command line cannot be read.\n");
        ExitProcess(ExitStopped);
    }
    texts.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        if (!win32::ToUtf8(wide[i], &texts[static_cast<std::size_t>(i)])) {
            Print("Argument %d is not valid Unicode.\n", i);
            ExitProcess(ExitStopped);
        }
    }
    Sys().LocalFree(wide);
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    *argc = count;
    return argv.data();
}

}  // namespace platform

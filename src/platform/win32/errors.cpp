// Last-error value and error texts of the Win32 back-end.  The last error
// is the system's own, so the codes and texts are Windows' and nothing has
// to be translated; asking for a text leaves the value untouched.
#include "platform/win32/calls.h"
#include "platform/win32/win32.h"

namespace platform {

using win32::Sys;

DWORD GetLastError() { return Sys().GetLastError(); }

void SetLastError(DWORD code) { Sys().SetLastError(code); }

// Windows has no second code behind its own.
SavedError SaveLastError() { return {Sys().GetLastError(), 0}; }

void RestoreLastError(const SavedError& error) { Sys().SetLastError(error.code); }

bool FormatErrorMessage(DWORD code, std::string* text) {
    const ::DWORD saved = Sys().GetLastError();
    char* buffer = nullptr;
    const ::DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    // With ALLOCATE_BUFFER the size is the least the system allocates, and
    // the buffer argument is where it stores the pointer.
    ::DWORD length = Sys().FormatMessageA(flags, nullptr, code, 0, reinterpret_cast<char*>(&buffer), 1024, nullptr);
    if (length != 0) {
        while (length > 0 && (buffer[length - 1] == '\r' || buffer[length - 1] == '\n')) --length;
        text->assign(buffer, length);
    }
    if (buffer != nullptr) Sys().LocalFree(buffer);
    Sys().SetLastError(saved);
    return length != 0;
}

}  // namespace platform

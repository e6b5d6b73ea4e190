// Last-error value and error texts of the Win32 back-end.  The last error
// is the system's own, so the codes and texts are Windows' and nothing has
// to be translated; a text comes in UTF-8, as all output does, whatever the
// language of the system's messages.  Asking for a text leaves the value
// untouched.
#include "platform/win32/syscalls.h"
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
    wchar_t* buffer = nullptr;
    const ::DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    // With ALLOCATE_BUFFER the size is the least the system allocates, and
    // the buffer argument is where it stores the pointer.
    ::DWORD length =
        Sys().FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 1024, nullptr);
    while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n')) --length;
    const bool told = length != 0 && win32::ToUtf8(std::wstring_view(buffer, length), text);
    if (buffer != nullptr) Sys().LocalFree(buffer);
    Sys().SetLastError(saved);
    return told;
}

}  // namespace platform

// Last-error value and error texts of the Win32 back-end.  The last error
// is the system's own, so the codes and texts are Windows' and nothing has
// to be translated; asking for a text leaves the value untouched.
#include "platform/win32/win32.h"

#include "platform/fault.h"

namespace platform {

namespace win32 {
bool Faulted(const char* call) {
    DWORD code = 0;
    if (!InjectFault(call, &code)) return false;
    ::SetLastError(code);
    return true;
}
}  // namespace win32

DWORD GetLastError() { return ::GetLastError(); }

void SetLastError(DWORD code) { ::SetLastError(code); }

bool FormatErrorMessage(DWORD code, std::string* text) {
    const ::DWORD saved = ::GetLastError();
    char* buffer = nullptr;
    const ::DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    // With ALLOCATE_BUFFER the size is the least the system allocates, and
    // the buffer argument is where it stores the pointer.
    ::DWORD length = ::FormatMessageA(flags, nullptr, code, 0, reinterpret_cast<char*>(&buffer), 1024, nullptr);
    if (length != 0) {
        while (length > 0 && (buffer[length - 1] == '\r' || buffer[length - 1] == '\n')) --length;
        text->assign(buffer, length);
    }
    if (buffer != nullptr) ::LocalFree(buffer);
    ::SetLastError(saved);
    return length != 0;
}

}  // namespace platform

// UTF-8, the logic's text, and UTF-16, the system's, converted at the
// back-end's calls.  The conversions refuse what is not valid in its own
// form rather than replace it: a name with a replacement character in it
// is the name of another file.
#include <climits>

#include "platform/win32/syscalls.h"
#include "platform/win32/win32.h"

namespace platform::win32 {

namespace {

bool Untranslatable() {
    Sys().SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return false;
}

}  // namespace

bool ToWide(std::string_view text, std::wstring* wide) {
    wide->clear();
    // The system's calls refuse an empty text, which is no error here.
    if (text.empty()) return true;
    if (text.size() > INT_MAX) return Untranslatable();
    const int size = static_cast<int>(text.size());
    const int length = Sys().MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (length <= 0) return Untranslatable();
    wide->resize(static_cast<std::size_t>(length));
    Sys().MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide->data(), length);
    return true;
}

bool ToUtf8(std::wstring_view wide, std::string* text) {
    text->clear();
    if (wide.empty()) return true;
    if (wide.size() > INT_MAX) return Untranslatable();
    const int size = static_cast<int>(wide.size());
    const int length =
        Sys().WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return Untranslatable();
    text->resize(static_cast<std::size_t>(length));
    Sys().WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, text->data(), length, nullptr,
                              nullptr);
    return true;
}

bool WidePath(const std::string& path, std::wstring* wide) {
    if (!ToWide(path, wide)) return false;
    if (wide->size() < MAX_PATH) return true;
    // Absolute first, the only form the long prefix takes; should that
    // fail, the system's own refusal of the long name is the answer.
    std::wstring full;
    const std::wstring given = *wide;
    if (AskForText(&full, [&given](wchar_t* room, ::DWORD size) {
            return Sys().GetFullPathNameW(given.c_str(), size, room, nullptr);
        }) == 0)
        return true;
    if (full.rfind(L"\\\\", 0) == 0) *wide = L"\\\\?\\UNC\\" + full.substr(2);
    else *wide = L"\\\\?\\" + full;
    return true;
}

::DWORD AskForText(std::wstring* text, const std::function<::DWORD(wchar_t* room, ::DWORD size)>& ask) {
    text->assign(MAX_PATH, L'\0');
    ::DWORD length = ask(text->data(), static_cast<::DWORD>(text->size()));
    if (length >= text->size()) {
        text->assign(length, L'\0');
        length = ask(text->data(), static_cast<::DWORD>(text->size()));
    }
    if (length >= text->size()) {
        Sys().SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    text->resize(length);
    return length;
}

}  // namespace platform::win32

// Fills the table of Win32 calls, and in the test build puts the fault
// seam's stand-ins in front of the file-system calls.  A stand-in is one
// template instance per call, so each keeps the call's own type and no
// pointer is ever cast; only the calls looked up by name go through
// GetProcAddress's generic type.
#include "platform/win32/syscalls.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>

namespace platform::win32 {
namespace {

// A call that older systems lack, looked up in the already loaded kernel.
template <typename Call>
Call KernelCall(const char* name) {
    ::HMODULE kernel = ::GetModuleHandleA("Kernel32.dll");
    // A kernel handle that cannot be had gives the same null as a missing export, so callers have
    // one case to test. GetModuleHandleA adds no reference, so there is nothing to release.
    if (kernel == nullptr) return nullptr;
    // Through the generic function type, which converts to any other.
    return reinterpret_cast<Call>(reinterpret_cast<void (*)()>(::GetProcAddress(kernel, name)));
}

// Starts from all null pointers, so a field added to Calls but not filled here compiles and then
// fails only when it is called.
Calls SystemCalls() {
    Calls c{};
    c.CreateFileW = &::CreateFileW;
    c.ReadFile = &::ReadFile;
    c.WriteFile = &::WriteFile;
    c.FlushFileBuffers = &::FlushFileBuffers;
    c.SetFileTime = &::SetFileTime;
    c.GetFileInformationByHandle = &::GetFileInformationByHandle;
    // The type comes from the field itself, so the two cannot drift apart. Naming the function
    // with & instead would make it a load-time import, and the process would not start on a system
    // without it.
    c.GetFileInformationByHandleEx =
        KernelCall<decltype(c.GetFileInformationByHandleEx)>("GetFileInformationByHandleEx");
    c.GetFileAttributesExW = &::GetFileAttributesExW;
    c.SetFileAttributesW = &::SetFileAttributesW;
    c.DeleteFileW = &::DeleteFileW;
    c.SetFileInformationByHandle =
        KernelCall<decltype(c.SetFileInformationByHandle)>("SetFileInformationByHandle");
    c.MoveFileExW = &::MoveFileExW;
    c.FindFirstFileW = &::FindFirstFileW;
    c.FindNextFileW = &::FindNextFileW;
    c.CreateDirectoryW = &::CreateDirectoryW;
    c.RemoveDirectoryW = &::RemoveDirectoryW;
    c.CreateDirectoryExW = &::CreateDirectoryExW;
    c.SetCurrentDirectoryW = &::SetCurrentDirectoryW;
    c.GetCurrentDirectoryW = &::GetCurrentDirectoryW;
    c.GetFullPathNameW = &::GetFullPathNameW;
    c.GetFinalPathNameByHandleW = KernelCall<decltype(c.GetFinalPathNameByHandleW)>("GetFinalPathNameByHandleW");
    c.RtlGenRandom = &::RtlGenRandom;
    c.CloseHandle = &::CloseHandle;
    c.FindClose = &::FindClose;
    c.GetLastError = &::GetLastError;
    c.SetLastError = &::SetLastError;
    c.FormatMessageW = &::FormatMessageW;
    c.LocalFree = &::LocalFree;
    c.MultiByteToWideChar = &::MultiByteToWideChar;
    c.WideCharToMultiByte = &::WideCharToMultiByte;
    c.CompareStringOrdinal = KernelCall<decltype(c.CompareStringOrdinal)>("CompareStringOrdinal");
    c.GetCommandLineW = &::GetCommandLineW;
    c.CommandLineToArgvW = &::CommandLineToArgvW;
    c.CompareFileTime = &::CompareFileTime;
    c.SystemTimeToFileTime = &::SystemTimeToFileTime;
    c.GetSystemTimeAsFileTime = &::GetSystemTimeAsFileTime;
    c.GetStdHandle = &::GetStdHandle;
    c.GetConsoleMode = &::GetConsoleMode;
    c.GetConsoleScreenBufferInfo = &::GetConsoleScreenBufferInfo;
    c.GetConsoleOutputCP = &::GetConsoleOutputCP;
    c.SetConsoleOutputCP = &::SetConsoleOutputCP;
    c.PeekConsoleInputA = &::PeekConsoleInputA;
    c.ReadConsoleInputA = &::ReadConsoleInputA;
    c.SetConsoleCtrlHandler = &::SetConsoleCtrlHandler;
    c.Sleep = &::Sleep;
    c.GetTickCount64 = &::GetTickCount64;
    c.ExitProcess = &::ExitProcess;
    c.GetProcessHeap = &::GetProcessHeap;
    c.HeapFree = &::HeapFree;
    c.wine_get_unix_file_name = KernelCall<decltype(c.wine_get_unix_file_name)>("wine_get_unix_file_name");
    return c;
}

const Calls& Real() {
    static const Calls calls = SystemCalls();
    return calls;
}

}  // namespace

bool UnderWine() {
    return Sys().wine_get_unix_file_name != nullptr;
}

#ifdef KELVOR_FAULT_SEAM

namespace {

// A call's name as a template argument.
template <std::size_t N>
struct CallName {
    // Public, so that the type can serve as a template parameter. N counts the closing null:
    // "ReadFile" gives N = 9, and text can be passed on as a C string.
    char text[N];
    constexpr CallName(const char (&name)[N]) { std::copy_n(name, N, text); }
};

// Declared without a body: a member that does not fit the specialisation below fails to compile.
template <auto Member, CallName Name>
struct StandIn;

// Takes the member's type apart into result and arguments, so that Call has exactly the signature
// and calling convention of the entry it replaces.
template <typename R, typename... A, R(WINAPI* Calls::*Member)(A...), CallName Name>
struct StandIn<Member, Name> {
    static R WINAPI Call(A... args) {
        long code = 0;
        // Only kFail is acted on here; with any other action, kShort included, the system's call
        // runs in full.
        if (InjectFault(Name.text, &code) == kFail) {
            Real().SetLastError(static_cast<::DWORD>(code));
            // CreateFileW and FindFirstFileW take this branch; the rest return zero, which is
            // FALSE for a BOOL and a length of 0 for GetFullPathNameW. The choice is made at
            // compile time because INVALID_HANDLE_VALUE would not convert to those other types.
            if constexpr (std::is_same_v<R, ::HANDLE>) return INVALID_HANDLE_VALUE;
            else return R{};
        }
        return (Real().*Member)(args...);
    }
};

// What a cut-short transfer asks for instead of length.
::DWORD ShortLength(::DWORD length) { return length > 1 ? length / 2 : length; }

::BOOL WINAPI SeamReadFile(::HANDLE file, ::LPVOID buffer, ::DWORD length, ::LPDWORD done, ::LPOVERLAPPED overlap) {
    long code = 0;
    const FaultAction action = InjectFault("ReadFile", &code);
    if (action == kFail) {
        Real().SetLastError(static_cast<::DWORD>(code));
        return FALSE;
    }
    // 4096 becomes 2048, 5 becomes 2, and 1 stays 1: a request for some bytes never turns into one
    // for none, whose count of 0 would look like the end of the file.
    if (action == kShort) return Real().ReadFile(file, buffer, ShortLength(length), done, overlap);
    return Real().ReadFile(file, buffer, length, done, overlap);
}

::BOOL WINAPI SeamWriteFile(::HANDLE file, ::LPCVOID buffer, ::DWORD length, ::LPDWORD done,
                            ::LPOVERLAPPED overlap) {
    long code = 0;
    const FaultAction action = InjectFault("WriteFile", &code);
    if (action == kFail) {
        Real().SetLastError(static_cast<::DWORD>(code));
        return FALSE;
    }
    // The system's call can succeed here with a count in done below the caller's length, so the
    // return value alone does not show that everything was written.
    if (action == kShort) return Real().WriteFile(file, buffer, ShortLength(length), done, overlap);
    return Real().WriteFile(file, buffer, length, done, overlap);
}

// A call the system lacks stays missing.
template <auto Member, CallName Name>
void Stand(Calls* calls) {
    if (calls->*Member != nullptr) calls->*Member = &StandIn<Member, Name>::Call;
}

// Begins as a copy of the real table, so an entry not named below goes straight to the system.
// Each line gives the member and its name separately, and the name is what InjectFault is asked
// about, so the two must be kept alike.
Calls SeamCalls() {
    Calls c = Real();
    Stand<&Calls::CreateFileW, "CreateFileW">(&c);
    c.ReadFile = &SeamReadFile;
    c.WriteFile = &SeamWriteFile;
    Stand<&Calls::FlushFileBuffers, "FlushFileBuffers">(&c);
    Stand<&Calls::SetFileTime, "SetFileTime">(&c);
    Stand<&Calls::GetFileInformationByHandle, "GetFileInformationByHandle">(&c);
    Stand<&Calls::GetFileInformationByHandleEx, "GetFileInformationByHandleEx">(&c);
    Stand<&Calls::GetFileAttributesExW, "GetFileAttributesExW">(&c);
    Stand<&Calls::SetFileAttributesW, "SetFileAttributesW">(&c);
    Stand<&Calls::DeleteFileW, "DeleteFileW">(&c);
    Stand<&Calls::SetFileInformationByHandle, "SetFileInformationByHandle">(&c);
    Stand<&Calls::MoveFileExW, "MoveFileExW">(&c);
    Stand<&Calls::FindFirstFileW, "FindFirstFileW">(&c);
    Stand<&Calls::FindNextFileW, "FindNextFileW">(&c);
    Stand<&Calls::CreateDirectoryW, "CreateDirectoryW">(&c);
    Stand<&Calls::RemoveDirectoryW, "RemoveDirectoryW">(&c);
    Stand<&Calls::CreateDirectoryExW, "CreateDirectoryExW">(&c);
    Stand<&Calls::SetCurrentDirectoryW, "SetCurrentDirectoryW">(&c);
    Stand<&Calls::GetCurrentDirectoryW, "GetCurrentDirectoryW">(&c);
    Stand<&Calls::GetFullPathNameW, "GetFullPathNameW">(&c);
    Stand<&Calls::GetFinalPathNameByHandleW, "GetFinalPathNameByHandleW">(&c);
    Stand<&Calls::RtlGenRandom, "RtlGenRandom">(&c);
    return c;
}

}  // namespace

// Building this table builds Real()'s first; both then stay unchanged until the process ends.
const Calls& Sys() {
    static const Calls calls = SeamCalls();
    return calls;
}

#else

// Here the real table is handed out directly, with no second copy and no seam code compiled in.
const Calls& Sys() { return Real(); }

#endif

}  // namespace platform::win32

// Every Win32 call the back-end makes, in one table, in the manner of
// SQLite's os_win.c: the back-end writes win32::Sys().CreateFileW(...) and
// never names a system call itself, so this record is the whole list.
//
// In the shipped build the table holds the system's own functions.  In
// the test build (KELVOR_FAULT_SEAM) each call of the first group has a
// stand-in that asks the fault seam under the call's own name: when
// KELVOR_FAULTS says so ("MoveFileExW=112@2*1") it sets that Win32 code as
// the last error and returns the call's failure value (0, or
// INVALID_HANDLE_VALUE for a handle) without calling the system; "SHORT"
// makes ReadFile or WriteFile move half the bytes asked, at least one.
// The second group is never faulted: errors, text, time, the console and
// the process (its command line, its end), whose failures are not the file
// system's.
#pragma once

#include "platform/win32/win32.h"

#include <ntsecapi.h>
#include <shellapi.h>

namespace platform::win32 {

struct Calls {
    // Faulted in the test build.
    decltype(&::CreateFileW) CreateFileW;
    decltype(&::ReadFile) ReadFile;  // the data of a copy, and key presses from a pipe
    decltype(&::WriteFile) WriteFile;
    decltype(&::FlushFileBuffers) FlushFileBuffers;
    decltype(&::SetFileTime) SetFileTime;
    decltype(&::GetFileInformationByHandle) GetFileInformationByHandle;
    decltype(&::GetFileInformationByHandleEx) GetFileInformationByHandleEx;  // null where the system lacks it
    decltype(&::GetFileAttributesExW) GetFileAttributesExW;
    decltype(&::SetFileAttributesW) SetFileAttributesW;
    decltype(&::DeleteFileW) DeleteFileW;
    decltype(&::SetFileInformationByHandle) SetFileInformationByHandle;  // null where the system lacks it
    decltype(&::MoveFileExW) MoveFileExW;
    decltype(&::FindFirstFileW) FindFirstFileW;
    decltype(&::FindNextFileW) FindNextFileW;
    decltype(&::CreateDirectoryW) CreateDirectoryW;
    decltype(&::RemoveDirectoryW) RemoveDirectoryW;
    decltype(&::CreateDirectoryExW) CreateDirectoryExW;
    decltype(&::SetCurrentDirectoryW) SetCurrentDirectoryW;
    decltype(&::GetCurrentDirectoryW) GetCurrentDirectoryW;
    decltype(&::GetFullPathNameW) GetFullPathNameW;
    decltype(&::GetFinalPathNameByHandleW) GetFinalPathNameByHandleW;  // null where the system lacks it
    decltype(&::RtlGenRandom) RtlGenRandom;                            // the system's random generator

    // Never faulted.
    decltype(&::CloseHandle) CloseHandle;
    decltype(&::FindClose) FindClose;
    decltype(&::GetLastError) GetLastError;
    decltype(&::SetLastError) SetLastError;
    decltype(&::FormatMessageW) FormatMessageW;
    decltype(&::LocalFree) LocalFree;
    decltype(&::MultiByteToWideChar) MultiByteToWideChar;
    decltype(&::WideCharToMultiByte) WideCharToMultiByte;
    decltype(&::CompareStringOrdinal) CompareStringOrdinal;  // null where the system lacks it
    decltype(&::GetCommandLineW) GetCommandLineW;
    decltype(&::CommandLineToArgvW) CommandLineToArgvW;
    decltype(&::CompareFileTime) CompareFileTime;
    decltype(&::SystemTimeToFileTime) SystemTimeToFileTime;
    decltype(&::GetSystemTimeAsFileTime) GetSystemTimeAsFileTime;
    decltype(&::GetStdHandle) GetStdHandle;
    decltype(&::GetConsoleMode) GetConsoleMode;
    decltype(&::GetConsoleScreenBufferInfo) GetConsoleScreenBufferInfo;
    decltype(&::GetConsoleOutputCP) GetConsoleOutputCP;
    decltype(&::SetConsoleOutputCP) SetConsoleOutputCP;
    decltype(&::PeekConsoleInputA) PeekConsoleInputA;
    decltype(&::ReadConsoleInputA) ReadConsoleInputA;
    decltype(&::SetConsoleCtrlHandler) SetConsoleCtrlHandler;
    decltype(&::Sleep) Sleep;
    decltype(&::GetTickCount64) GetTickCount64;
    decltype(&::ExitProcess) ExitProcess;
    decltype(&::GetProcessHeap) GetProcessHeap;
    decltype(&::HeapFree) HeapFree;
    // Wine's own: the host's path of a Windows path, the host's spelling
    // of each name found, in the process heap; null on Windows.
    char*(__cdecl* wine_get_unix_file_name)(const wchar_t* path);
};

// The table, filled on first use (the calls older systems lack are looked
// up in the loaded kernel then); safe from the console's handler thread.
const Calls& Sys();

// Whether the system is Wine, known by an export of its own kernel that
// Windows lacks (wine_get_unix_file_name).
bool UnderWine();

}  // namespace platform::win32

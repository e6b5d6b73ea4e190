// Directory listing: the system's own search, its record copied field by
// field into ours, which has the same fields and name lengths.  The seam
// covers the listing calls in the table, under the same names.
#include <cstring>

#include "platform/win32/calls.h"
#include "platform/win32/win32.h"

namespace platform {
namespace {

static_assert(sizeof(WIN32_FIND_DATAA::cFileName) == sizeof(::WIN32_FIND_DATAA::cFileName));
static_assert(sizeof(WIN32_FIND_DATAA::cAlternateFileName) == sizeof(::WIN32_FIND_DATAA::cAlternateFileName));

void CopyRecord(const ::WIN32_FIND_DATAA& real, WIN32_FIND_DATAA* record) {
    win32::CopyAttributesTimesAndSize(real, record);
    record->dwReserved0 = real.dwReserved0;
    record->dwReserved1 = real.dwReserved1;
    std::memcpy(record->cFileName, real.cFileName, sizeof record->cFileName);
    std::memcpy(record->cAlternateFileName, real.cAlternateFileName, sizeof record->cAlternateFileName);
}

}  // namespace

HANDLE FindFirstFileA(const char* search, WIN32_FIND_DATAA* record) {
    ::WIN32_FIND_DATAA real;
    HANDLE listing = win32::Sys().FindFirstFileA(search, &real);
    if (listing != INVALID_HANDLE_VALUE) CopyRecord(real, record);
    return listing;
}

BOOL FindNextFileA(HANDLE listing, WIN32_FIND_DATAA* record) {
    ::WIN32_FIND_DATAA real;
    if (!win32::Sys().FindNextFileA(listing, &real)) return 0;
    CopyRecord(real, record);
    return 1;
}

BOOL FindClose(HANDLE listing) { return win32::Sys().FindClose(listing); }

}  // namespace platform

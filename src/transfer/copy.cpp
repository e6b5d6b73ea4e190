// Copy and removal of the source.  A move is a copy followed by a delete,
// never a rename: missing destination directories are made on the way, a
// failed copy may be retried, read-only and hidden files are made normal at
// the destination, and a read-only source stays unless R is given.
#include "errors/errors.h"
#include "paths/paths.h"
#include "run/run.h"
#include "transfer/transfer.h"
#include "transfer/transfer_steps.h"

namespace {

bool Has(ModifierSet bit) { return (runState.modifiers & bit) != 0; }

bool CopyOnce(const std::string& sourcePath, const std::string& destPath) {
    return platform::CopyFileA(sourcePath.c_str(), destPath.c_str(), Has(AddNewOnly)) != 0;
}

// Step 2, a missing destination directory: make the chain, copy again.
bool CopyIntoNewDirectory(const std::string& sourcePath, const std::string& destPath, bool* retry) {
    std::size_t slash = destPath.find_last_of('\\');
    if (slash == std::string::npos) ReportTransferError(14, destPath.c_str());
    int code = MakeDirectoryPath(destPath.substr(0, slash).c_str());
    if (code != 0) ReportTransferError(16, std::to_string(code).c_str());
    if (CopyOnce(sourcePath, destPath)) return true;
    *retry = ReportTransferError(7, destPath.c_str());
    return false;
}

// Step 6: read-only and hidden files are made normal; true, with the
// visitor's result, when the source must stay where it is.
bool SourceStays(const std::string& sourcePath, const std::string& destPath,
                 const platform::WIN32_FIND_DATAA* record, int* result) {
    if ((record->dwFileAttributes & (platform::FILE_ATTRIBUTE_READONLY | platform::FILE_ATTRIBUTE_HIDDEN)) == 0)
        return false;
    if (!platform::SetFileAttributesA(destPath.c_str(), platform::FILE_ATTRIBUTE_NORMAL))
        ReportTransferError(13, destPath.c_str());
    if (Has(ResetReadOnly)) {
        if (platform::SetFileAttributesA(sourcePath.c_str(), platform::FILE_ATTRIBUTE_NORMAL)) return false;
        ReportTransferError(15, sourcePath.c_str());
        *result = DescendValue();
        return true;
    }
    if (!Has(CopyOnly) && (record->dwFileAttributes & platform::FILE_ATTRIBUTE_READONLY)) {
        platform::Print("**** Only Copying Read Only File Above ****\n");
        *result = 1;
        return true;
    }
    return false;
}

}  // namespace

int CopyAndRemove(const std::string& sourcePath, const std::string& destPath,
                  const platform::WIN32_FIND_DATAA* record) {
    // 1, 2.
    bool copied = CopyOnce(sourcePath, destPath);
    bool retry = false;
    if (!copied) {
        platform::DWORD error = platform::GetLastError();
        if (error == platform::ERROR_FILE_EXISTS) {
            platform::Print("** FILE %s EXISTS AT TARGET **\n", sourcePath.c_str());
            return 1;
        }
        if (error == platform::ERROR_PATH_NOT_FOUND) copied = CopyIntoNewDirectory(sourcePath, destPath, &retry);
        else retry = ReportTransferError(5, destPath.c_str());
    }
    // 3, 4.
    while (!copied && retry) {
        copied = CopyOnce(sourcePath, destPath);
        if (!copied) retry = ReportTransferError(5, destPath.c_str());
    }
    if (!copied) return DescendValue();
    // 5. From here on the file counts as moved (or copied).
    platform::Print("%s --> \n", sourcePath.c_str());
    platform::Print("        --> %s\n", destPath.c_str());
    runState.doneCount += 1;
    runState.doneBytes += record->nFileSizeLow;
    // 6, 7.
    int result = 0;
    if (SourceStays(sourcePath, destPath, record, &result)) {
        if (!Has(CopyOnly)) ScheduleKeptCopy(sourcePath, destPath, record);
        return result;
    }
    if (!Has(CopyOnly)) ScheduleSourceDelete(sourcePath, destPath, record);
    return DescendValue();
}

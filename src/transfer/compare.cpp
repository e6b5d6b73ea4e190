// Comparison of a selected file with the file already at its destination.
#include "run/run.h"
#include "transfer/transfer.h"
#include "transfer/transfer_steps.h"

namespace {

char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

bool SameOrInside(const std::string& path, const std::string& root) {
    std::size_t n = root.size();
    while (n > 0 && root[n - 1] == '\\') --n;
    if (path.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (Fold(path[i]) != Fold(root[i])) return false;
    return path.size() == n || path[n] == '\\';
}

int CompareWithDestination(const char*, const platform::WIN32_FIND_DATAA*, const std::string&) {
    return 1;
}

// Parses KELVOR_FAULTS once and counts the calls of each faulted name.
#ifdef KELVOR_FAULT_SEAM

#include "platform/fault.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace platform {
namespace {

struct Fault {
    std::string call;       // platform call name, such as "CopyFileA"
    DWORD code;             // last-error value the call fails with
    long skip;              // calls let through before the first failure
    long count;             // failures left; negative means every call
};

// The list is read again whenever KELVOR_FAULTS changes, so one test
// process can run cases with different faults.
std::vector<Fault>& Faults() {
    static std::vector<Fault> faults;
    static std::string parsed;
    const char* spec = std::getenv("KELVOR_FAULTS");
    if (spec == nullptr) spec = "";
    if (parsed == spec) return faults;
    parsed = spec;
    faults.clear();
    std::string all(spec);
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t end = all.find(';', start);
        if (end == std::string::npos) end = all.size();
        std::string item = all.substr(start, end - start);
        std::size_t eq = item.find('=');
        if (eq != std::string::npos) {
            Fault f{item.substr(0, eq), 0, 0, -1};
            const char* p = item.c_str() + eq + 1;
            char* rest = nullptr;
            f.code = static_cast<DWORD>(std::strtoul(p, &rest, 10));
            if (*rest == '@') f.skip = std::strtol(rest + 1, &rest, 10);
            if (*rest == '*') f.count = std::strtol(rest + 1, &rest, 10);
            faults.push_back(f);
        }
        start = end + 1;
    }
    return faults;
}

}  // namespace

bool InjectFault(const char* call, DWORD* code) {
    for (Fault& f : Faults()) {
        if (f.call != call) continue;
        if (f.skip > 0) {
            --f.skip;
            return false;
        }
        if (f.count == 0) return false;
        if (f.count > 0) --f.count;
        *code = f.code;
        return true;
    }
    return false;
}

}  // namespace platform

#endif

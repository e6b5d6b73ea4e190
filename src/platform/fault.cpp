// Parses KELVOR_FAULTS once, counts the uses of each name, and writes the
// counts at exit when asked to; so too the threads' waits.  Uses are counted per name in the order
// the calls happen; the back-ends make their calls on one thread in the
// seam build, so a count picks the same use in every run.
#ifdef KELVOR_FAULT_SEAM

#include "platform/fault.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

struct Fault {
    std::string call;     // the call's name, such as "CopyToHeld" or "fdatasync"
    FaultAction action;   // fail, or cut short
    long code;            // the code a failure gives: Win32 number or errno
    long skip;            // uses let through before the first failure
    long count;           // failures left; negative means every use
};

struct ErrnoName {
    const char* name;
    int value;
};

constexpr DWORD kStallStep = 50;  // milliseconds between a held copy's looks at its release

constexpr ErrnoName kErrnoNames[] = {
    {"EIO", EIO},         {"ENOSPC", ENOSPC}, {"EACCES", EACCES},
    {"EPERM", EPERM},     {"EROFS", EROFS},   {"EEXIST", EEXIST},   {"ENOENT", ENOENT},
    {"ENOTDIR", ENOTDIR}, {"EISDIR", EISDIR}, {"EINVAL", EINVAL},   {"EXDEV", EXDEV},
    {"EMFILE", EMFILE},   {"ENOMEM", ENOMEM}, {"EBUSY", EBUSY},     {"EINTR", EINTR},
    {"EBADF", EBADF},     {"ENOSYS", ENOSYS}, {"EOPNOTSUPP", EOPNOTSUPP},
};

// "EIO", "SHORT", "DELAY:MS" or a number; the rest of the text comes back
// in rest.
void ParseCode(const char* text, Fault* fault, char** rest) {
    if (std::strncmp(text, "DELAY:", 6) == 0) {
        fault->action = kDelay;
        fault->code = std::strtol(text + 6, rest, 10);
        return;
    }
    if (std::strncmp(text, "SHORT", 5) == 0) {
        fault->action = kShort;
        *rest = const_cast<char*>(text + 5);
        return;
    }
    if (text[0] == 'E') {
        std::size_t length = std::strcspn(text, "@*");
        for (const ErrnoName& e : kErrnoNames)
            if (std::strlen(e.name) == length && std::strncmp(text, e.name, length) == 0) fault->code = e.value;
        *rest = const_cast<char*>(text + length);
        return;
    }
    fault->code = std::strtol(text, rest, 10);
}

Fault ParseFault(const std::string& item, std::size_t eq) {
    Fault f{item.substr(0, eq), kFail, 0, 0, -1};
    char* rest = nullptr;
    ParseCode(item.c_str() + eq + 1, &f, &rest);
    if (*rest == '@') f.skip = std::strtol(rest + 1, &rest, 10);
    if (*rest == '*') f.count = std::strtol(rest + 1, &rest, 10);
    if (f.count == 0) f.count = -1;
    return f;
}

// Never destroyed: the counts are written at exit, after static objects
// made later than the exit handler are gone.
std::map<std::string, long>& Uses() {
    static auto* uses = new std::map<std::string, long>;
    return *uses;
}

void WriteCounts() {
    const char* path = std::getenv("KELVOR_FAULT_COUNTS");
    if (path == nullptr) return;
    if (std::FILE* out = std::fopen(path, "w")) {
        for (const auto& [name, uses] : Uses()) std::fprintf(out, "%s %ld\n", name.c_str(), uses);
        std::fclose(out);
    }
}

// The list is read again whenever KELVOR_FAULTS changes, so one test
// process can run cases with different faults.
std::vector<Fault>& Faults() {
    static std::vector<Fault> faults;
    static std::string parsed;
    static bool countsRegistered = false;
    if (!countsRegistered) {
        countsRegistered = true;
        if (std::getenv("KELVOR_FAULT_COUNTS") != nullptr) std::atexit(WriteCounts);
    }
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
        if (eq != std::string::npos) faults.push_back(ParseFault(item, eq));
        start = end + 1;
    }
    return faults;
}

// Uses are counted on whichever thread makes them.
std::mutex faultsLock;

constexpr const char* kWaitNames[kWaitKinds] = {"WaitForCopy", "WaitForJob", "WaitForTask", "WaitForHelpers"};
std::atomic<long> waits[kWaitKinds];

void WriteWaits() {
    if (std::FILE* out = std::fopen(std::getenv("KELVOR_WAIT_COUNTS"), "w")) {
        for (int wait = 0; wait < kWaitKinds; ++wait) std::fprintf(out, "%s %ld\n", kWaitNames[wait], waits[wait].load());
        std::fclose(out);
    }
}

// Registered before main, so that the waits are written once the pool's
// threads, joined at exit, have made their last.
const bool waitsWritten = std::getenv("KELVOR_WAIT_COUNTS") != nullptr && std::atexit(WriteWaits) == 0;

}  // namespace

void CountWait(Wait wait) { waits[wait].fetch_add(1, std::memory_order_relaxed); }

bool OneAtATime() {
    const char* faults = std::getenv("KELVOR_FAULTS");
    return (faults != nullptr && *faults != '\0') || std::getenv("KELVOR_FAULT_COUNTS") != nullptr;
}

// What one use of call meets; a delay is waited out here, outside the
// lock, as a thread preempted just before the call would wait.
FaultAction InjectFault(const char* call, long* code) {
    FaultAction action = kNoFault;
    {
        std::lock_guard<std::mutex> lock(faultsLock);
        ++Uses()[call];
        for (Fault& f : Faults()) {
            if (f.call != call) continue;
            if (f.skip > 0) {
                --f.skip;
                break;
            }
            if (f.count == 0) break;
            if (f.count > 0) --f.count;
            *code = f.code;
            action = f.action;
            break;
        }
    }
    if (action != kDelay) return action;
    std::this_thread::sleep_for(std::chrono::milliseconds(*code));
    return kNoFault;
}

void StallCopyForTest(void (*tick)()) {
    const char* release = std::getenv("KELVOR_RELEASE");
    long seconds = 0;
    if (release == nullptr || InjectFault("SlowCopy", &seconds) != kFail) return;
    for (long waited = 0; waited < seconds * 1000; waited += kStallStep) {
        if (std::FILE* released = std::fopen(release, "rb")) {
            std::fclose(released);
            return;
        }
        Sleep(kStallStep);
        tick();
    }
}

bool Faulted(const char* call) {
    long code = 0;
    if (InjectFault(call, &code) != kFail) return false;
    SetLastError(static_cast<DWORD>(code));
    return true;
}

}  // namespace platform

#endif

// Fuzzes the argument handling of RunMain: dispatch, source, pattern and
// destination checks, the switch parser and the date bounds, up to a walk
// that finds nothing (see fake_platform.cpp).  The input is split into
// arguments at NUL bytes, at most kMaxArguments of them; each is copied
// into a heap buffer of exactly its size plus the terminator, so that
// AddressSanitizer reports any read or write past an argument.
//
// Checked besides the absence of crashes: a run that returns gives status
// 0, and every early end has one of the program's exit statuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "errors/errors.h"
#include "fake_platform.h"
#include "run/run.h"

namespace {

constexpr std::size_t kMaxArguments = 8;

std::unique_ptr<char[]> CopyText(const void* data, std::size_t size) {
    std::unique_ptr<char[]> text(new char[size + 1]);
    std::memcpy(text.get(), data, size);
    text[size] = '\0';
    return text;
}

// Each NUL ends an argument; what follows the last NUL is one more argument
// when it is not empty, so that "" gives no argument and "\0" one empty one.
std::vector<std::unique_ptr<char[]>> SplitArguments(const uint8_t* data, std::size_t size) {
    std::vector<std::unique_ptr<char[]>> arguments;
    std::size_t start = 0;
    while (start < size && arguments.size() < kMaxArguments) {
        const void* nul = std::memchr(data + start, 0, size - start);
        std::size_t end = nul ? static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - data) : size;
        arguments.push_back(CopyText(data + start, end - start));
        start = end + 1;
    }
    return arguments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char kProgramName[] = "kelvor";
    std::vector<std::unique_ptr<char[]>> arguments = SplitArguments(data, size);
    arguments.insert(arguments.begin(), CopyText(kProgramName, sizeof kProgramName - 1));
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.get());
    argv.push_back(nullptr);

    runState = RunState{};
    try {
        if (RunMain(static_cast<int>(arguments.size()), argv.data()) != ExitNormal) std::abort();
    } catch (const FakeExit& exit) {
        if (exit.status < ExitNormal || exit.status > ExitHelpQuit) std::abort();
    }
    return 0;
}

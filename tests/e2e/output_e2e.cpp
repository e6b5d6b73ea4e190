// Output to a file or a pipe is written in blocks, yet reaches its reader
// while the run goes on: nothing printed waits long in the buffer.
#include "harness.h"

namespace {

using e2e::RunOptions;

class Output : public e2e::Case {};

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The seam holds the second file's copy until the test has read the first
// file's transfer lines from the pipe; the hold ends by itself after a
// while, and the lines would then come only with the second file's.
TEST_P(Output, LinesPrintedBeforeAHeldCopyCanBeRead) {
    Write("src/a.txt", "a");
    Write("src/b.txt", "b");
    std::string seen;
    auto onOutput = [&](const std::string& out) {
        if (!seen.empty() || out.find("\n        --> ") == std::string::npos) return;
        for (char c : out)
            if (c != '\r') seen.push_back(c);
        Write("release", "");
    };
    const std::string release = Wine() ? Drive("release") : Host("release");
    auto r = Run({Drive("src"), "*.*", Drive("dst")},
                 RunOptions{.faults = "SlowCopy=20@1", .env = {"KELVOR_RELEASE=" + release}, .onOutput = onOutput});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Count(seen, " --> \n"), 1u) << "read while the copy was held:\n" << seen;
    EXPECT_EQ(Count(r.out, " --> \n"), 2u) << r.out;
    EXPECT_EQ(Read("dst/a.txt") + Read("dst/b.txt"), "ab");
}

KELVOR_E2E_SUITE(Output);

}  // namespace

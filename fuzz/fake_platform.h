// The fuzzers' stand-in for the platform layer: nothing reaches the disk,
// the console or the process.
#pragma once

// What ExitProcess throws instead of ending the process, so that one
// input's end does not end the fuzzer.
struct FakeExit {
    int status;
};

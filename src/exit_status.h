// The process's exit statuses, the one list of them: the logic ends a run
// with these, and the platform layer ends the process with them when it
// must end it itself (a start it cannot go on from, a second stop).
#pragma once

constexpr int ExitNormal = 0;
constexpr int ExitBadSwitch = 1;     // a bad switch argument, or a bad switch
constexpr int ExitStopped = 2;       // a fatal error, or the user chose to stop
constexpr int ExitHelpQuit = 3;      // quit from the help, or input ended there
constexpr int ExitLeftBehind = 4;    // the run reached its end, but left selected files where they were
constexpr int kExitSignalBase = 128; // a run stopped by a signal: this plus the signal's number

// The status of a run stopped by signal, as the signal would have ended it.
constexpr int ExitForSignal(int signal) { return kExitSignalBase + signal; }

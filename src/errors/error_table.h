// The table of numbered messages, open to the tests.
#pragma once

struct ErrorEntry {
    int number;           // the number printed as "E%.03d: "
    const char* message;  // the message; "%s" or "%d" takes the report's text
    bool recoverable;     // the user may go on without the file
    bool retries;         // a failed copy: the user may retry it
};

// The entry for a number; numbers not in the table give "Unspecified error!".
const ErrorEntry& FindErrorEntry(int number);

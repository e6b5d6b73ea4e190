// Start-up of the Windows build's process, for its main (src/main.cpp).
#pragma once

namespace platform::win32 {

// The arguments in UTF-8, split by the system from the wide command line
// (double quotes group words with spaces) and kept for the whole run; from
// here until the process ends the console shows UTF-8.  A command line
// that cannot be read, or an argument that is not valid Unicode, ends the
// process with status 2 and a line saying so.
char** StartUp(int* argc);

}  // namespace platform::win32

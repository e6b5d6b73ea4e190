// Checks on the pattern and destination paths.
#include "paths/paths.h"

void CheckPathParts(const char*, unsigned) {}

int MakeDirectoryPath(const char*) { return 3; }

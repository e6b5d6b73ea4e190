// The steps of a transfer after selection; shared by the files of this folder.
#pragma once

#include <string>

#include "platform/platform.h"

// True when path is root itself or lies below it, on whole path components.
bool SameOrInside(const std::string& path, const std::string& root);

// Compares the selected file with its destination and goes on to the copy;
// returns the visitor's result.
int CompareWithDestination(const char* relPath, const platform::WIN32_FIND_DATAA* record,
                           const std::string& sourcePath);

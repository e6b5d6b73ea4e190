// Modifier switches and date bounds.
#include "run/run.h"

ModifierSet ParseModifiers(ModifierSet set, int, int, char**) { return set; }

const char* FindModifierValue(char, int, int, char**) { return nullptr; }

int ParseDateBound(const char*, platform::FILETIME*) { return 0; }

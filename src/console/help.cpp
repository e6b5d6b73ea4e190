// The interactive help.
#include "console/console.h"
#include "errors/errors.h"
#include "platform/platform.h"

void ShowHelp() { platform::ExitProcess(ExitHelpQuit); }

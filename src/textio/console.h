// The console's life: asked for at its first use, released at the end when the system itself
// created it.
#pragma once

#include "platform/platform.h"

struct ConsoleState {
  bool created = false;   // the system itself obtained the console (never cleared)
};

// Creates the console if the system has none yet and takes the standard input (output = false)
// or output handle. Returns 0 with the handle, or kConsoleMissing for a missing handle (a closed stream).
[[nodiscard]] int ObtainConsoleHandle(ConsoleState& console, bool output, platform::File& file,
                                      bool& interactive);
// Gives back the console if the system created it for this run.
void ReleaseConsoleIfCreated(const ConsoleState& console);

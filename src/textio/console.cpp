// The console: created at its first use, its standard handles taken from the system.
#include "textio/console.h"

#include "textio/error_numbers.h"

int ObtainConsoleHandle(ConsoleState& console, bool output, platform::File& file, bool& interactive) {
  // A refusal is no error: the process may have a console already. It is asked again at the
  // first use of the other direction.
  if (!console.created) console.created = platform::CreateConsole();
  if (platform::ConsoleHandle(output, file, interactive) != 0) return errors::kConsoleMissing;
  return 0;
}

void ReleaseConsoleIfCreated(const ConsoleState& console) {
  if (console.created) platform::ReleaseConsole();
}

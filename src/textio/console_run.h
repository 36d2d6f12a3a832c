// The console's life, the end of a normal run (pause and stop) and the one way every failure
// ends the run: the diagnostic composed from the message file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "textio/units.h"

constexpr size_t kDiagnosticBytes = 255;
constexpr const char* kMessageFileName = "isomesh.msg";

struct ConsoleState {
  bool created = false;   // the system itself obtained the console (never cleared)
};

// Creates the console if the system has none yet and takes the standard input (output = false)
// or output handle. Returns 0 with the handle, or the error number for a missing handle.
[[nodiscard]] int ObtainConsoleHandle(bool output, platform::File& file, bool& interactive);

// Composes the diagnostic for an error number and the unit's details (nullptr: no unit) into
// text, at most kDiagnosticBytes; returns its length.
size_t ComposeDiagnostic(int errorNumber, const UnitDetails* unit, char* text);

// Closes every unit, shows the diagnostic in the "ERROR" box and ends the process with status 4.
[[noreturn]] void failRun(int errorNumber, int32_t unitNumber);
// The end-of-run pause: the "PAUSE" box, until the user dismisses it.
void pauseRun();
// Closes every unit and ends the process with status 0 (or fails the run on a close failure).
[[noreturn]] void stopRun();

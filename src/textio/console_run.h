// The end of a run: the pause and stop of a normal run, and the one way every failure ends it,
// the diagnostic composed from the message file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "textio/console.h"
#include "textio/failure.h"
#include "textio/units.h"

constexpr size_t kDiagnosticBytes = 255;
constexpr const char* kMessageFileName = "isomesh.msg";
constexpr size_t kMessageFileBytes = size_t(1) << 20;   // texts further into the file are missing
constexpr size_t kMaxPathEntryBytes = 1014;
constexpr size_t kMessagePathBytes = kMaxPathEntryBytes + 64;
constexpr size_t kSearchPathBytes = 32768;    // the longest value an environment variable holds on Win32

// The message file as last read: where it was found, whether it is of the expected version, and
// the two texts a diagnostic takes from it (each cut at kDiagnosticBytes), and the PATH it was
// looked up on.
struct MessageFile {
  char path[kMessagePathBytes] = {};
  bool versionMatches = false;
  bool textFound = false;
  size_t textLength = 0;
  char text[kDiagnosticBytes];
  bool columnFound = false;
  size_t columnLength = 0;
  char column[kDiagnosticBytes];
  char searchPath[kSearchPathBytes];           // PATH as the search read it
};

// Composes the diagnostic for the failure into text, at most kDiagnosticBytes, looking the message
// file up in the current directory, then along PATH; returns its length.
size_t ComposeDiagnostic(MessageFile& messages, const Failure& failure, char* text);

// Keeps the run's own files from being replaced by its outputs: the message file that a
// diagnostic would use now (and any other of its name on the search path), and the regular
// files behind standard input, output and error.
void KeepRunFiles(Units& units, MessageFile& messages);

// The failure's end without the box and the exit: closes every unit (their failures are not
// reported) and composes the diagnostic into text; returns its length.
size_t CloseFailedRun(Units& units, MessageFile& messages, const Failure& failure, char* text);

// Closes every unit, shows the diagnostic in the "ERROR" box and ends the process with status 4.
[[noreturn]] void failRun(Units& units, MessageFile& messages, const Failure& failure);
// The end-of-run pause: the "PAUSE" box, until the user dismisses it.
void pauseRun();
// Closes the units still connected, the most recently connected first. Returns 0, or the error
// number of the first close that fails, with failure describing it and the rest still connected.
[[nodiscard]] int CloseRemainingUnits(Units& units, Failure& failure);
// Ends a run whose units are closed with status 0.
[[noreturn]] void stopRun(const ConsoleState& console);

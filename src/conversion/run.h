// The run from start to end: one object owns its units, its console, its message file and its
// tables; the run sequence and the run's end (the pause and stop of a normal run, the one way
// every failure ends it) are the one place where the process ends.
#pragma once

#include <memory>

#include "conversion/field_grid.h"
#include "conversion/input_tables.h"
#include "conversion/parallel_plan.h"
#include "conversion/removed_files.h"
#include "textio/console.h"
#include "textio/diagnostics.h"
#include "textio/failure.h"
#include "textio/free_form_reader.h"
#include "textio/units.h"

// The tables of one run, created at its first step; the level list and the grid go with them.
struct RunTables {
  CaseTable caseTable;
  EdgeEnds edgeEnds;
  LevelList levels;
  ScalarGrid grid;
  char fieldFileName[kNameCharacters] = {};   // 15 zero bytes until the answer is stored

  RunTables() = default;
  RunTables(const RunTables&) = delete;
  RunTables& operator=(const RunTables&) = delete;
  ~RunTables() {
    ReleaseLevelList(levels);
    ReleaseScalarGrid(grid);
  }
};

// Everything one run holds. Nothing of a run lives outside it, so a process may host many runs.
struct Run {
  ConsoleState console;
  Units units;
  MessageFile messages;
  ParallelPlan plan;                 // one thread unless the owner says otherwise
  RemovedFiles removedFiles;         // with several threads, the replaced files close here
  std::unique_ptr<RunTables> tables;   // none before the run's first step and after its release

  Run() { units.console = &console; }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run();   // releases the tables and closes what is still connected, reporting nothing
};

// The conversion from the tables to the last message, every mesh file written and closed.
// Returns 0, or the error number of the failing step with failure describing it; the run's units
// are left as the failure found them, for failRun (or a test) to close.
[[nodiscard]] int ConvertFields(Run& run, Failure& failure);

// Runs the whole conversion and ends the process (status 0, or 4 through the diagnostic), on as
// many threads as the process may use.
[[noreturn]] void RunConversion();
// The same with the work shared as plan says.
[[noreturn]] void RunConversionWith(const ParallelPlan& plan);

// The run's end. Keeps the run's own files from being replaced by its outputs: the message file
// that a diagnostic would use now (and any other of its name on the search path), and the regular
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

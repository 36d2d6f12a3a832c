// The run from start to end: one object owns its units, its console, its message file and its
// tables, and the run sequence is the one place where a failure ends the process.
#pragma once

#include "conversion/field_grid.h"
#include "conversion/input_tables.h"
#include "conversion/parallel_plan.h"
#include "textio/console.h"
#include "textio/console_run.h"
#include "textio/failure.h"
#include "textio/free_form_reader.h"
#include "textio/removed_files.h"
#include "textio/units.h"

// The tables of one run, created at its first step.
struct RunTables {
  CaseTable caseTable;
  EdgeEnds edgeEnds;
  LevelList levels;
  ScalarGrid grid;
  char fieldFileName[kNameCharacters] = {};   // 15 zero bytes until the answer is stored
};

// Everything one run holds. Nothing of a run lives outside it, so a process may host many runs.
struct Run {
  ConsoleState console;
  Units units;
  MessageFile messages;
  ParallelPlan plan;                 // one thread unless the owner says otherwise
  RemovedFiles removedFiles;         // with several threads, the replaced files close here
  RunTables* tables = nullptr;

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

// The run sequence, read top to bottom as the steps of a run. Every failing step ends the run
// at once through the diagnostic; nothing is retried.
#include "conversion/run.h"

#include <new>

#include "conversion/cell_sweep.h"
#include "conversion/field_grid.h"
#include "conversion/input_tables.h"
#include "conversion/mesh_writer.h"
#include "platform/platform.h"
#include "textio/console_run.h"
#include "textio/error_numbers.h"
#include "textio/free_form_reader.h"
#include "textio/units.h"

namespace {

constexpr char kPrompt[] = "Nom del fitxer a convertir: ";
constexpr char kReadingStarts[] = "inici de lectura de dades";
constexpr char kReadingEnds[] = "Finalitzaci\xF3 de lectura de dades";   // 0xF3: o with acute
constexpr char kComputingStarts[] = "inici dels calculs";
constexpr char kWritingElements[] = "Escric connexions";
constexpr char kDone[] = "Ja estic";

// The tables of one run, created at step 1 and released at step 14.
struct RunTables {
  CaseTable caseTable;
  EdgeEnds edgeEnds;
  LevelList levels;
  ScalarGrid grid;
  char fieldFileName[kNameCharacters] = {};   // 15 zero bytes until the answer is stored
};

// The run's tables while the run holds them.
RunTables* runTables = nullptr;

}  // namespace

void ReleaseRunTables() {
  if (runTables == nullptr) return;
  ReleaseLevelList(runTables->levels);
  ReleaseScalarGrid(runTables->grid);
  delete runTables;
  runTables = nullptr;
}

static void writeMessage(const char* text, size_t length) {
  if (int status = WriteTextRecord(kConsoleOutputUnit, text, length); status != 0)
    failRun(status, kConsoleOutputUnit);
}

static void readFieldFileName(char (&name)[kNameCharacters]) {
  FreeFormRead answer;
  if (int status = begin(answer, kConsoleInputUnit); status != 0) failRun(status, kConsoleInputUnit);
  if (int status = readName(answer, name); status != 0) failRun(status, kConsoleInputUnit);
  if (int status = finish(answer); status != 0) failRun(status, kConsoleInputUnit);
}

void RunConversion() {
  // A run may hold one mesh file open per level, thousands of them.
  platform::SetUpProcess();

  // Step 1: the fixed tables.
  RunTables* tables = new (std::nothrow) RunTables;
  if (tables == nullptr) failRun(errors::kNoMemory, kNoUnit);
  runTables = tables;

  LoadCaseTable(tables->caseTable);                                   // step 2
  FillEdgeEnds(tables->edgeEnds);                                     // step 3

  writeMessage(kPrompt, sizeof kPrompt - 1);                          // step 4
  readFieldFileName(tables->fieldFileName);

  LoadLevelList(tables->levels);                                      // step 5
  writeMessage(kReadingStarts, sizeof kReadingStarts - 1);            // step 6

  LoadFieldFile(tables->fieldFileName, tables->grid);                 // step 7
  writeMessage(kReadingEnds, sizeof kReadingEnds - 1);                // step 8
  writeMessage(kComputingStarts, sizeof kComputingStarts - 1);

  LevelList& levels = tables->levels;
  for (int32_t level = 1; level <= levels.count; ++level) {           // step 9
    if (int status = OpenMeshFile(level, levels.names[level - 1]); status != 0)
      failRun(status, level);
  }

  int32_t failedLevel = 0;                                            // step 10
  if (int status = CellSweep(tables->grid, tables->caseTable, tables->edgeEnds, levels,
                             AppendVertex, nullptr, failedLevel);
      status != 0)
    failRun(status, failedLevel);

  writeMessage(kWritingElements, sizeof kWritingElements - 1);        // step 11

  for (int32_t level = 1; level <= levels.count; ++level)             // step 12
    levels.vertexCounters[level - 1] -= 1;
  for (int32_t level = 1; level <= levels.count; ++level) {
    if (int status = FinishMeshFile(level, levels.vertexCounters[level - 1]); status != 0)
      failRun(status, level);
  }

  writeMessage(kDone, sizeof kDone - 1);                              // step 13

  ReleaseRunTables();                                                 // step 14

  pauseRun();                                                         // step 15
  stopRun();                                                          // step 16
}

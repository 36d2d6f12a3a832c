// The run sequence, read top to bottom as the steps of a run. Every failing step hands its
// failure back here at once, and only here does a failure end the run; nothing is retried.
#include "conversion/run.h"

#include <new>

#include "conversion/cell_sweep.h"
#include "conversion/mesh_writer.h"
#include "conversion/parallel_sweep.h"
#include "platform/platform.h"
#include "textio/error_numbers.h"

namespace {

constexpr char kPrompt[] = "Nom del fitxer a convertir: ";
constexpr char kReadingStarts[] = "inici de lectura de dades";
constexpr char kReadingEnds[] = "Finalitzaci\xF3 de lectura de dades";   // 0xF3: o with acute
constexpr char kComputingStarts[] = "inici dels calculs";
constexpr char kWritingElements[] = "Escric connexions";
constexpr char kDone[] = "Ja estic";

}  // namespace

static void releaseTables(Run& run) {
  FinishRemovedFiles(run.removedFiles);
  run.tables.reset();
}

Run::~Run() {
  EndStatement(units);
  (void)CloseAllUnits(units);
  FinishRemovedFiles(removedFiles);
  releaseTables(*this);
}

// The status of a step on a unit: 0, or the failure with the unit's details.
// A write whose reader has gone (a closed pipe) is told as such, not as a full disk.
[[nodiscard]] static int unitStep(const Run& run, int32_t unitNumber, int status, Failure& failure) {
  if (status == 0) return 0;
  failure = UnitFailure(run.units, unitNumber, status);
  if (status == errors::kWriteFailed && platform::IsClosedPipe(failure.osError))
    failure.errorNumber = errors::kOutputClosed;
  return status;
}

// A safe point between steps or records: 0, or the interrupt the user or the system requested.
[[nodiscard]] static int safePoint(Failure& failure) {
  if (!platform::InterruptRequested()) return 0;
  failure = Failure{};
  failure.errorNumber = errors::kInterrupted;
  return errors::kInterrupted;
}

[[nodiscard]] static int writeMessage(Run& run, const char* text, size_t length, Failure& failure) {
  return unitStep(run, kConsoleOutputUnit,
                  WriteTextRecord(run.units, kConsoleOutputUnit, text, length), failure);
}

[[nodiscard]] static int readFieldFileName(Run& run, char (&name)[kNameCharacters],
                                           Failure& failure) {
  FreeFormRead answer;
  int status = begin(run.units, answer, kConsoleInputUnit);
  if (status == 0) status = readName(answer, name);
  if (status == 0) status = finish(answer);
  if (status != 0) failure = ReadFailure(run.units, answer, kConsoleInputUnit, status);
  // A wait for the answer ends at an interrupt request: the run ends as interrupted.
  if (status != 0 && safePoint(failure) != 0) return errors::kInterrupted;
  return status;
}

// Gives up the claims of levels from to the last, unused.
static void releaseClaims(const LevelList& levels, NameClaim* claims, int32_t from) {
  for (int32_t levelNumber = from; levelNumber <= levels.count; ++levelNumber)
    ReleaseUnitName(levels.names[levelNumber - 1], kNameCharacters, claims[levelNumber - 1]);
}

// With every name claimed the run holds what one thread holds, a new file included; a replacement
// then needs one more open file and one more file system entry while it opens, given back when
// one thread closes the deleted old file there. The closer may hold deleted files only within
// what is left of both: the files the process may still open, and the entries each claimed
// name's file system may still create (a deleted file held open keeps its entry). An entry count
// that cannot be learned leaves it nothing to hold.
static size_t removedFilesCapacity(const LevelList& levels, const NameClaim* claims) {
  uint64_t room = platform::OpenableFileCount();
  for (int32_t index = 0; index < levels.count; ++index) {
    uint64_t entries = 0;
    if (platform::FreeEntriesOf(claims[index].file, entries) != 0) return 0;
    if (entries < room) room = entries;
  }
  return RemovedFilesCapacity(room, 1);
}

// Every level's name is claimed, held with exclusive use, before any old mesh file is deleted,
// and the files stay held to the run's end: a run that meets a name it cannot have (another
// run's, an input, a special file) ends having changed nothing, and no run started meanwhile can
// take a file this one has written. Then each level's file is opened on its claim.
[[nodiscard]] static int openMeshFiles(Run& run, RemovedFiles* closer, Failure& failure) {
  Units& units = run.units;
  const LevelList& levels = run.tables->levels;
  if (levels.count <= 0) return 0;
  std::unique_ptr<NameClaim[]> claims(new (std::nothrow) NameClaim[size_t(levels.count)]);
  if (claims == nullptr) {
    failure = Failure{};
    failure.errorNumber = errors::kNoMemory;
    return errors::kNoMemory;
  }
  for (int32_t levelNumber = 1; levelNumber <= levels.count; ++levelNumber) {
    int status = safePoint(failure);
    if (status == 0)
      status = unitStep(run, levelNumber,
                        ClaimUnitName(units, levelNumber, levels.names[levelNumber - 1],
                                      kNameCharacters, claims[levelNumber - 1]),
                        failure);
    if (status != 0) {
      releaseClaims(levels, claims.get(), 1);
      return status;
    }
  }
  if (closer != nullptr) LimitRemovedFiles(*closer, removedFilesCapacity(levels, claims.get()));
  for (int32_t levelNumber = 1; levelNumber <= levels.count; ++levelNumber) {
    if (int status = safePoint(failure)) {
      releaseClaims(levels, claims.get(), levelNumber);
      return status;
    }
    platform::File retired = platform::kNoFile;
    int status = OpenClaimedMeshFile(units, levelNumber, levels.names[levelNumber - 1],
                                     claims[levelNumber - 1], retired);
    if (retired != platform::kNoFile) HandOverRemoved(closer, retired);
    if (unitStep(run, levelNumber, status, failure) != 0) {
      releaseClaims(levels, claims.get(), levelNumber + 1);
      return status;
    }
  }
  return 0;
}

// Whether the file system of every mesh file can take all the bytes still to come (countersAfter:
// each level's vertex count plus 1; nullptr: not known). Nothing of the sweep is written yet, so
// that is every file whole, with room for its last block.
static bool spaceTakesTheRest(const Run& run, const int64_t* countersAfter) {
  constexpr uint64_t kLastBlockBytes = uint64_t(64) << 10;
  if (countersAfter == nullptr) return false;
  const LevelList& levels = run.tables->levels;
  uint64_t toCome = 0;
  for (int32_t levelIndex = 0; levelIndex < levels.count; ++levelIndex)
    toCome += MeshFileBytes(countersAfter[levelIndex] - 1) + kLastBlockBytes;
  for (int32_t levelNumber = 1; levelNumber <= levels.count; ++levelNumber) {
    uint64_t freeBytes = 0;
    if (!UnitFreeSpace(run.units, levelNumber, freeBytes) || freeBytes < toCome) return false;
  }
  return true;
}

// Before the sweep writes: unless the disk surely takes the rest, the closer first closes every
// old file it holds, so that the run writes into the disk as one thread has left it.
static void closeRemovedUnlessRoom(void* context, const int64_t* countersAfter) {
  Run& run = *static_cast<Run*>(context);
  if (!spaceTakesTheRest(run, countersAfter)) DrainRemovedFiles(run.removedFiles);
}

int ConvertFields(Run& run, Failure& failure) {
  // Step 1: the fixed tables.
  run.tables.reset(new (std::nothrow) RunTables);
  if (run.tables == nullptr) {
    failure = Failure{};
    failure.errorNumber = errors::kNoMemory;
    return errors::kNoMemory;
  }
  RunTables& tables = *run.tables;
  Units& units = run.units;

  if (int status = LoadCaseTable(units, tables.caseTable, failure)) return status;   // step 2
  FillEdgeEnds(tables.edgeEnds);                                                       // step 3

  if (int status = writeMessage(run, kPrompt, sizeof kPrompt - 1, failure)) return status;   // 4
  if (int status = readFieldFileName(run, tables.fieldFileName, failure)) return status;

  if (int status = safePoint(failure)) return status;
  if (int status = LoadLevelList(units, tables.levels, failure)) return status;        // step 5
  if (int status = writeMessage(run, kReadingStarts, sizeof kReadingStarts - 1, failure))  // 6
    return status;

  if (int status = safePoint(failure)) return status;
  if (int status = LoadFieldFile(units, tables.fieldFileName, tables.grid, run.plan,   // step 7
                                 failure))
    return status;
  if (int status = safePoint(failure)) return status;
  if (int status = writeMessage(run, kReadingEnds, sizeof kReadingEnds - 1, failure))  // step 8
    return status;
  if (int status = writeMessage(run, kComputingStarts, sizeof kComputingStarts - 1, failure))
    return status;

  LevelList& levels = tables.levels;
  // The openings, the sweep and the elements sections on as many threads as the memory beside
  // the grid and the open files allows.
  run.plan = PlanWithinMemory(run.plan,
                              GridBytes(tables.grid) + uint64_t(levels.count) * kMeshFileBytes,
                              levels.count, platform::AllocatableBytes());
  // The old mesh files' space is given back beside the sweep, not before it.
  RemovedFiles* closer = nullptr;   // nullptr: each old file is closed where it comes back
  if (run.plan.threadCount > 1 && StartRemovedFiles(run.removedFiles)) closer = &run.removedFiles;
  KeepRunFiles(units, run.messages);   // no level replaces the message file or a file behind a standard stream
  if (int status = openMeshFiles(run, closer, failure)) return status;                  // step 9

  int32_t failedLevel = 0;                                                             // step 10
  SweepStart sweepStart;
  if (closer != nullptr) sweepStart = {closeRemovedUnlessRoom, &run};
  if (int status = SweepIntoMeshFiles(units, tables.grid, tables.caseTable, tables.edgeEnds, levels,
                                     run.plan, failedLevel, &sweepStart);
      status != 0)
    return status == errors::kInterrupted ? safePoint(failure)
                                          : unitStep(run, failedLevel, status, failure);
  if (int status = safePoint(failure)) return status;

  if (int status = writeMessage(run, kWritingElements, sizeof kWritingElements - 1, failure))
    return status;                                                                     // step 11

  for (int32_t levelIndex = 0; levelIndex < levels.count; ++levelIndex)               // step 12
    levels.vertexCounters[levelIndex] -= 1;
  if (int status = FinishMeshFiles(units, levels.count, levels.vertexCounters, run.plan,
                                   failedLevel);
      status != 0)
    return status == errors::kInterrupted ? safePoint(failure)
                                          : unitStep(run, failedLevel, status, failure);

  return writeMessage(run, kDone, sizeof kDone - 1, failure);                          // step 13
}

void RunConversion() { RunConversionWith(MachinePlan()); }

void RunConversionWith(const ParallelPlan& plan) {
  // A run may hold one mesh file open per level, thousands of them.
  platform::SetUpProcess();

  Run run;
  run.plan = plan;
  Failure failure;
  if (ConvertFields(run, failure) != 0) failRun(run.units, run.messages, failure);

  releaseTables(run);                                                                  // step 14
  pauseRun();                                                                          // step 15
  if (CloseRemainingUnits(run.units, failure) != 0)                                    // step 16
    failRun(run.units, run.messages, failure);
  stopRun(run.console);
}

void KeepRunFiles(Units& units, MessageFile& messages) {
  // Every file of the message file's name on the way is kept, not only the one a diagnostic
  // would open: the search stays free of opens, and what is passed over cannot be replaced anyway.
  char path[kMessagePathBytes];
  platform::FileId id;
  MessageFilePlaces places{messages.searchPath};
  while (NextMessageFilePlace(places, path))
    if (platform::FileIdOf(path, id) == 0) KeepFile(units, id);
  for (int stream = 0; stream <= 2; ++stream)
    if (platform::StandardFileId(stream, id) == 0) KeepFile(units, id);
}

size_t CloseFailedRun(Units& units, MessageFile& messages, const Failure& failure, char* text) {
  EndStatement(units);
  (void)CloseAllUnits(units);   // failures while closing are not reported: this diagnostic is
  return ComposeDiagnostic(messages, failure, text);
}

void failRun(Units& units, MessageFile& messages, const Failure& failure) {
  char text[kDiagnosticBytes];
  size_t length = CloseFailedRun(units, messages, failure, text);
  platform::ShowMessageBox("ERROR", text, length, true);
  ReleaseConsoleIfCreated(*units.console);
  platform::ExitProcess(4);
}

void pauseRun() { platform::ShowMessageBox("PAUSE", "", 0, false); }

int CloseRemainingUnits(Units& units, Failure& failure) {
  for (int32_t unitNumber = MostRecentUnitNumber(units); unitNumber != kNoUnit;
       unitNumber = MostRecentUnitNumber(units)) {
    if (int status = CloseUnit(units, unitNumber); status != 0) {
      failure = UnitFailure(units, unitNumber, status);
      return status;
    }
  }
  return 0;
}

void stopRun(const ConsoleState& console) {
  ReleaseConsoleIfCreated(console);
  platform::ExitProcess(0);
}

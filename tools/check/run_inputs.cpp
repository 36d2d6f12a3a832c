// The checker's coupling to the program: each input read by the loader a run uses, on a run
// object of its own, the field file's statements replayed to see what lies past its values, and
// the sweep's counting pass over slabs of the grid.
#include "run_inputs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "conversion/cell_sweep.h"
#include "conversion/field_grid.h"
#include "conversion/input_tables.h"
#include "conversion/ordered_tasks.h"
#include "conversion/run.h"
#include "platform/platform.h"
#include "textio/diagnostics.h"
#include "textio/error_numbers.h"
#include "textio/free_form_reader.h"
#include "textio/memory_file.h"

namespace checker {

namespace {

constexpr int32_t kAnswerUnit = 60;
constexpr int64_t kReplayBlockValues = int64_t(1) << 16;
constexpr int64_t kMaxLeftoverCount = int64_t(1) << 31;   // counting stops there
constexpr int64_t kSlabsPerThread = 4;

// A run object with its tables, released with it.
struct CheckRun {
  Run run;
  CheckRun() { run.tables.reset(new (std::nothrow) RunTables); }
};

}  // namespace

static void record(Run& run, int status, const Failure& failure, InputReading& reading) {
  reading.attempted = true;
  reading.errorNumber = status;
  if (status == 0) return;
  reading.shownNumber = errors::ShownNumber(status);
  char text[kDiagnosticBytes + 1];
  size_t length = ComposeDiagnostic(run.messages, failure, text);
  reading.diagnostic.assign(text, length);
}

static std::string trimmed(const char (&name)[kNameCharacters]) {
  size_t length = kNameCharacters;
  while (length > 0 && name[length - 1] == ' ') --length;
  return std::string(name, length);
}

bool PromptName(const std::string& answer, std::string& name) {
  // The answer goes through the program's name reading from a file in memory; the console and
  // a file differ only in how a line ends, and the answer is one line.
  std::string line = answer + "\r\n";
  MemoryFile memory{{line.begin(), line.end()}};
  CheckRun check;
  char field[kNameCharacters];
  std::memset(field, ' ', sizeof field);
  FreeFormRead statement;
  bool read = false;
  if (OpenMemoryUnit(check.run.units, kAnswerUnit, memory, "answer") == 0 &&
      begin(check.run.units, statement, kAnswerUnit) == 0 && readName(statement, field) == 0 &&
      finish(statement) == 0) {
    name = trimmed(field);
    read = !name.empty();
  }
  EndStatement(check.run.units);
  (void)CloseAllUnits(check.run.units);
  return read;
}

// After a failed load: the header and the values read again statement by statement as the loader
// reads them, on a run of its own, to see how far the values go.
static void replayFieldFile(const char (&name)[kNameCharacters], FieldFacts& field) {
  CheckRun check;
  Units& units = check.run.units;
  if (OpenUnit(units, kFieldFileUnit, name, kNameCharacters, OpenStatus::Old) != 0) return;
  FreeFormRead statement;
  float* const extents[] = {&field.halfExtents[0], &field.halfExtents[1], &field.halfExtents[2]};
  auto readStatement = [&](float* const* targets, int count) {
    statement = FreeFormRead{};
    if (begin(units, statement, kFieldFileUnit) != 0) return false;
    for (int item = 0; item < count; ++item)
      if (readReal(statement, *targets[item]) != 0) return false;
    return finish(statement) == 0;
  };
  statement = FreeFormRead{};
  if (begin(units, statement, kFieldFileUnit) != 0 || readInteger(statement, field.declaredPoints) != 0 ||
      finish(statement) != 0)
    return;
  float* const spacing[] = {&field.spacing};
  if (!readStatement(extents, 3) || !readStatement(spacing, 1) || !readStatement(nullptr, 0)) return;
  field.headerRead = true;
  long double r = ReciprocalSpacing(field.spacing);
  for (int axis = 0; axis < 3; ++axis) field.points[axis] = AxisPointCount(field.halfExtents[axis], r);
  if (field.points[0] < 1 || field.points[1] < 1 || field.points[2] < 1) return;

  // The values, in blocks; a failing block shows how far it got by the first value it left
  // untouched (a null leaves one untouched too, and is then counted as missing).
  const int64_t pointCount = int64_t(field.points[0]) * field.points[1] * field.points[2];
  std::vector<float> block(static_cast<size_t>(kReplayBlockValues));
  for (int64_t done = 0; done < pointCount;) {
    int64_t count = std::min(kReplayBlockValues, pointCount - done);
    std::fill(block.begin(), block.end(), std::numeric_limits<float>::quiet_NaN());
    statement = FreeFormRead{};
    if (readRealRecords(units, statement, kFieldFileUnit, block.data(), count) != 0) {
      int64_t present = 0;
      while (present < count && !std::isnan(block[size_t(present)])) ++present;
      field.valuesPresent = done + present;
      return;
    }
    done += count;
  }
}

// What follows the last value on the unit the load left there: more values, counted up to a
// limit, or text that is no number.
static void readLeftovers(Units& units, FieldFacts& field) {
  for (;;) {
    float value = 0;
    FreeFormRead statement;
    int status = begin(units, statement, kFieldFileUnit);
    if (status == 0) status = readReal(statement, value);
    if (status == 0) status = finish(statement);
    if (status == errors::kEndOfFile) break;
    if (status != 0) {
      field.unreadableAfterValues = true;
      break;
    }
    if (++field.valuesLeft == kMaxLeftoverCount) break;
  }
}

void GatherRunFacts(const std::string& answer, RunFacts& facts) {
  facts.typedName = answer;
  bool named = PromptName(answer, facts.promptName);

  CheckRun caseRun, levelRun, fieldRun;
  if (caseRun.run.tables == nullptr || levelRun.run.tables == nullptr || fieldRun.run.tables == nullptr)
    return;
  RunTables& caseTables = *caseRun.run.tables;
  RunTables& levelTables = *levelRun.run.tables;
  RunTables& fieldTables = *fieldRun.run.tables;
  // Each input on a run of its own, so one that fails does not hide what the others hold.
  Failure failure;
  record(caseRun.run, LoadCaseTable(caseRun.run.units, caseTables.caseTable, failure), failure,
         facts.caseTable);
  FillEdgeEnds(caseTables.edgeEnds);
  failure = Failure{};
  record(levelRun.run, LoadLevelList(levelRun.run.units, levelTables.levels, failure), failure,
         facts.levelList);
  if (facts.levelList.errorNumber == 0) {
    for (int32_t index = 0; index < levelTables.levels.count; ++index)
      facts.levels.push_back({levelTables.levels.values[index], trimmed(levelTables.levels.names[index]), -1});
  }
  if (!named) return;

  char name[kNameCharacters];
  std::memset(name, ' ', sizeof name);
  std::memcpy(name, facts.promptName.data(), std::min(facts.promptName.size(), sizeof name));
  failure = Failure{};
  ScalarGrid& grid = fieldTables.grid;
  // The plan a run takes, so the values are read on as many threads as a run reads them.
  fieldRun.run.plan = MachinePlan();
  // A load that succeeds keeps the unit where the values end, so what follows them is read on
  // from there: the values are read once, on the threads a run reads them.
  FieldHeader header;
  int loadStatus = LoadFieldFileWithHeader(fieldRun.run.units, name, grid, fieldRun.run.plan, true, header, failure);
  record(fieldRun.run, loadStatus, failure, facts.fieldFile);
  FieldFacts& field = facts.field;
  if (loadStatus == 0) {
    field.declaredPoints = header.declaredPoints;
    std::copy_n(header.halfExtents, 3, field.halfExtents);
    field.spacing = header.spacing;
    field.headerRead = header.read;
    field.points[0] = grid.nx, field.points[1] = grid.ny, field.points[2] = grid.nz;
    if (grid.x != nullptr) readLeftovers(fieldRun.run.units, field);
  }
  // A failed load may keep the file's unit, and with it the file's lock, which the replay needs.
  EndStatement(fieldRun.run.units);
  (void)CloseAllUnits(fieldRun.run.units);
  if (loadStatus != 0) {
    replayFieldFile(name, field);
    return;
  }

  if (grid.x != nullptr) {
    const float* axes[] = {grid.x, grid.y, grid.z};
    const int32_t counts[] = {grid.nx, grid.ny, grid.nz};
    for (int axis = 0; axis < 3; ++axis) {
      field.coordinateLow[axis] = axes[axis][0];
      field.coordinateHigh[axis] = axes[axis][counts[axis] - 1];
    }
    int64_t pointCount = int64_t(grid.nx) * grid.ny * grid.nz;
    field.valueLow = field.valueHigh = grid.f[0];
    for (int64_t index = 1; index < pointCount; ++index) {
      field.valueLow = std::min(field.valueLow, grid.f[index]);
      field.valueHigh = std::max(field.valueHigh, grid.f[index]);
    }
  }
  if (facts.caseTable.errorNumber != 0 || facts.levelList.errorNumber != 0) return;

  // The counting pass as the converter runs it: slabs of first-axis cell layers counted on the
  // run's task board, a few slabs a thread, on the threads a run sweeps with. It only reads the
  // grid and the tables, and the counts of a partition add up to the whole sweep's.
  const LevelList& levels = levelTables.levels;
  const int64_t layers = int64_t(grid.nx) - 1;
  const int threadCount = std::max(1, fieldRun.run.plan.threadCount);
  const int64_t slabCount = std::max<int64_t>(1, std::min<int64_t>(int64_t(threadCount) * kSlabsPerThread, layers));
  std::vector<int64_t> counts(size_t(slabCount) * size_t(levels.count), 0);
  auto countSlab = [&](int64_t slab, int) {
    return CountSlabVertices(grid, caseTables.caseTable, caseTables.edgeEnds, levels, layers * slab / slabCount,
                             layers * (slab + 1) / slabCount, counts.data() + size_t(slab) * size_t(levels.count));
  };
  TaskBoard board;
  if (PrepareTasks(board, slabCount, threadCount)) {
    if (RunOrderedTasks(
            board, 0, [](int64_t) { return uint64_t(0); }, countSlab,
            [](int64_t, int status) { return status != 0 ? TakeFailure(status) : kTakeContinue; }) != 0)
      return;
  } else {
    // Without memory for the board the slabs are counted on this thread.
    for (int64_t slab = 0; slab < slabCount; ++slab)
      if (countSlab(slab, 0) != 0) return;
  }
  for (int32_t index = 0; index < levels.count; ++index) {
    int64_t total = 0;
    for (int64_t slab = 0; slab < slabCount; ++slab) total += counts[size_t(slab) * size_t(levels.count) + size_t(index)];
    facts.levels[size_t(index)].vertexCount = total;
  }
  facts.swept = true;
}

}  // namespace checker

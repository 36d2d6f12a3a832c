// The case table and the level list, each read from its file on unit 10, and the fixed edge
// table. A failure goes back to the caller as its error number and what the diagnostic says.
#include "conversion/input_tables.h"

#include <new>

#include "platform/platform.h"
#include "textio/error_numbers.h"
#include "textio/units.h"

namespace {

constexpr int kLastEdge = 12;

constexpr int32_t kEdgeCorners[kEdgeCount][2] = {
    {1, 2}, {2, 3}, {3, 4}, {1, 4}, {5, 6}, {6, 7}, {7, 8}, {5, 8}, {1, 5}, {2, 6}, {3, 7}, {4, 8},
};

}  // namespace

// The status of a statement's step on unit 10: 0, or the failure with its column.
[[nodiscard]] static int readStep(const Units& units, const FreeFormRead& statement, int status,
                                  Failure& failure) {
  if (status != 0) failure = ReadFailure(units, statement, kCaseTableUnit, status);
  return status;
}

// The status of a unit operation on unit 10: 0, or the failure with the unit's details.
[[nodiscard]] static int unitStep(const Units& units, int status, Failure& failure) {
  if (status != 0) failure = UnitFailure(units, kCaseTableUnit, status);
  return status;
}

[[nodiscard]] static int noMemory(Failure& failure) {
  failure = Failure{};
  failure.errorNumber = errors::kNoMemory;
  return errors::kNoMemory;
}

// The sweep walks a row to its first 0 and indexes the edge table with every entry before it, so
// a row must hold a 0, and only edge numbers before it. Entries after the 0 are never used.
static bool rowIsWalkable(const int32_t (&row)[kCaseEntries]) {
  for (int32_t entry : row) {
    if (entry == 0) return true;
    if (entry < 1 || entry > kLastEdge) return false;
  }
  return false;
}

static_assert(kCaseTableUnit == kLevelListUnit, "both tables are read on one unit");

int LoadCaseTable(Units& units, CaseTable& table, Failure& failure) {
  if (int status = unitStep(units, OpenUnit(units, kCaseTableUnit, "matcon.dat", OpenStatus::Old), failure))
    return status;
  for (int32_t(&row)[kCaseEntries] : table.entries) {
    FreeFormRead statement;
    if (int status = readStep(units, statement, begin(units, statement, kCaseTableUnit), failure))
      return status;
    for (int32_t& entry : row) {
      if (int status = readStep(units, statement, readInteger(statement, entry), failure))
        return status;
    }
    if (int status = readStep(units, statement, finish(statement), failure)) return status;
    if (!rowIsWalkable(row)) {
      // The record count names the row's last record; no single column is at fault.
      failure = UnitFailure(units, kCaseTableUnit, errors::kBadCaseTableRow);
      return errors::kBadCaseTableRow;
    }
  }
  return unitStep(units, CloseUnit(units, kCaseTableUnit), failure);
}

void FillEdgeEnds(EdgeEnds& edges) {
  for (int edgeIndex = 0; edgeIndex < kEdgeCount; ++edgeIndex) {
    edges.corners[edgeIndex][0] = kEdgeCorners[edgeIndex][0];
    edges.corners[edgeIndex][1] = kEdgeCorners[edgeIndex][1];
  }
}

// Creates the three arrays for levelCount entries, zero-initialised. Returns 0 or the memory error.
// The size is checked against what the machine can give first: a plainly impossible request must
// fail here, not succeed on paper and bring the process down when the zeroing touches it.
[[nodiscard]] static int allocateLevels(LevelList& levels, int32_t levelCount) {
  constexpr uint64_t kEntryBytes = sizeof(float) + kNameCharacters + sizeof(int64_t);
  const uint64_t entries = uint64_t(levelCount);
  if (entries > UINT64_MAX / kEntryBytes || entries * kEntryBytes > platform::AllocatableBytes())
    return errors::kNoMemory;
  levels.values = new (std::nothrow) float[entries]();
  levels.names = new (std::nothrow) char[entries][kNameCharacters]();
  levels.vertexCounters = new (std::nothrow) int64_t[entries]();
  if (levels.values == nullptr || levels.names == nullptr || levels.vertexCounters == nullptr) {
    ReleaseLevelList(levels);
    return errors::kNoMemory;
  }
  return 0;
}

int LoadLevelList(Units& units, LevelList& levels, Failure& failure) {
  if (int status = unitStep(units, OpenUnit(units, kLevelListUnit, "Velmoran.txt", OpenStatus::Old), failure))
    return status;
  int32_t levelCount = 0;   // a null leaves no levels
  FreeFormRead header;
  if (int status = readStep(units, header, begin(units, header, kLevelListUnit), failure))
    return status;
  if (int status = readStep(units, header, readInteger(header, levelCount), failure)) return status;
  if (int status = readStep(units, header, finish(header), failure)) return status;

  if (levelCount > 0 && allocateLevels(levels, levelCount) != 0) return noMemory(failure);
  levels.count = levelCount;
  for (int32_t levelIndex = 0; levelIndex < levelCount; ++levelIndex) {
    FreeFormRead entry;
    if (int status = readStep(units, entry, begin(units, entry, kLevelListUnit), failure))
      return status;
    if (int status = readStep(units, entry, readReal(entry, levels.values[levelIndex]), failure))
      return status;
    if (int status = readStep(units, entry, readName(entry, levels.names[levelIndex]), failure))
      return status;
    if (int status = readStep(units, entry, finish(entry), failure)) return status;
  }
  return unitStep(units, CloseUnit(units, kLevelListUnit), failure);
}

void ReleaseLevelList(LevelList& levels) {
  delete[] levels.values;
  delete[] levels.names;
  delete[] levels.vertexCounters;
  levels = LevelList{};
}

// The case table and the level list, each read from its file on unit 10, and the fixed edge
// table. Every failure ends the run here; the callers never see one.
#include "conversion/input_tables.h"

#include <new>

#include "platform/platform.h"
#include "textio/console_run.h"
#include "textio/error_numbers.h"
#include "textio/units.h"

namespace {

constexpr int kLastEdge = 12;

constexpr int32_t kEdgeCorners[kEdgeCount][2] = {
    {1, 2}, {2, 3}, {3, 4}, {1, 4}, {5, 6}, {6, 7}, {7, 8}, {5, 8}, {1, 5}, {2, 6}, {3, 7}, {4, 8},
};

}  // namespace

static void openInput(int32_t unitNumber, const char* name) {
  if (int status = OpenUnit(unitNumber, name, "old"); status != 0) failRun(status, unitNumber);
}

static void closeInput(int32_t unitNumber) {
  if (int status = CloseUnit(unitNumber); status != 0) failRun(status, unitNumber);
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

void LoadCaseTable(CaseTable& table) {
  openInput(kCaseTableUnit, "matcon.dat");
  for (int32_t(&row)[kCaseEntries] : table.entries) {
    FreeFormRead statement;
    if (int status = begin(statement, kCaseTableUnit); status != 0) failRun(status, kCaseTableUnit);
    for (int32_t& entry : row) {
      if (int status = readInteger(statement, entry); status != 0) failRun(status, kCaseTableUnit);
    }
    if (int status = finish(statement); status != 0) failRun(status, kCaseTableUnit);
    if (!rowIsWalkable(row)) {
      // The record count names the row's last record; no single column is at fault.
      FindUnit(kCaseTableUnit)->failurePosition = 0;
      failRun(errors::kBadCaseTableRow, kCaseTableUnit);
    }
  }
  closeInput(kCaseTableUnit);
}

void FillEdgeEnds(EdgeEnds& edges) {
  for (int edgeIndex = 0; edgeIndex < kEdgeCount; ++edgeIndex) {
    edges.corners[edgeIndex][0] = kEdgeCorners[edgeIndex][0];
    edges.corners[edgeIndex][1] = kEdgeCorners[edgeIndex][1];
  }
}

// Creates the three arrays for levelCount entries, zero-initialised, or ends the run. The size is
// checked against what the machine can give first: a plainly impossible request must fail here,
// not succeed on paper and bring the process down when the zeroing touches it.
static void allocateLevels(LevelList& levels, int32_t levelCount) {
  constexpr uint64_t kEntryBytes = sizeof(float) + kNameCharacters + sizeof(int64_t);
  const uint64_t entries = uint64_t(levelCount);
  if (entries > UINT64_MAX / kEntryBytes || entries * kEntryBytes > platform::AllocatableBytes())
    failRun(errors::kNoMemory, kNoUnit);
  levels.values = new (std::nothrow) float[entries]();
  levels.names = new (std::nothrow) char[entries][kNameCharacters]();
  levels.vertexCounters = new (std::nothrow) int64_t[entries]();
  if (levels.values == nullptr || levels.names == nullptr || levels.vertexCounters == nullptr) {
    ReleaseLevelList(levels);
    failRun(errors::kNoMemory, kNoUnit);
  }
}

void LoadLevelList(LevelList& levels) {
  openInput(kLevelListUnit, "Velmoran.txt");
  int32_t levelCount = 0;   // a null leaves no levels
  FreeFormRead header;
  if (int status = begin(header, kLevelListUnit); status != 0) failRun(status, kLevelListUnit);
  if (int status = readInteger(header, levelCount); status != 0) failRun(status, kLevelListUnit);
  if (int status = finish(header); status != 0) failRun(status, kLevelListUnit);

  if (levelCount > 0) allocateLevels(levels, levelCount);
  levels.count = levelCount;
  for (int32_t levelIndex = 0; levelIndex < levelCount; ++levelIndex) {
    FreeFormRead entry;
    if (int status = begin(entry, kLevelListUnit); status != 0) failRun(status, kLevelListUnit);
    if (int status = readReal(entry, levels.values[levelIndex]); status != 0)
      failRun(status, kLevelListUnit);
    if (int status = readName(entry, levels.names[levelIndex]); status != 0)
      failRun(status, kLevelListUnit);
    if (int status = finish(entry); status != 0) failRun(status, kLevelListUnit);
  }
  closeInput(kLevelListUnit);
}

void ReleaseLevelList(LevelList& levels) {
  delete[] levels.values;
  delete[] levels.names;
  delete[] levels.vertexCounters;
  levels = LevelList{};
}

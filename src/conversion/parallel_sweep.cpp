// The parallel sweep. A level's vertex records are a stream of fixed-size records after its
// opening records, so the place of vertex v in its file is known once the counts of the slabs
// before it are: a worker renders a slab's records straight to their places in a slab buffer and
// notes, in the order it emits them, the vertices that fill some level's unit buffer. The writer
// replays those notes in slab order: that is the order in which one thread fills the buffers, so
// every write call comes at the same point with the same bytes.
#include "conversion/parallel_sweep.h"

#include <cstring>
#include <memory>
#include <new>

#include "conversion/mesh_writer.h"
#include "conversion/ordered_tasks.h"
#include "textio/error_numbers.h"
#include "textio/field_records.h"

namespace {

constexpr int64_t kVertexRecordBytes = kVertexRecordColumns + 2;   // with its CR LF
constexpr int64_t kBufferBytes = int64_t(kWriteBufferBytes);
constexpr int kReplayStop = -2;   // the replay of a slab has reached the failing vertex

// A vertex whose record fills its level's unit buffer.
struct FillNote {
  int32_t levelIndex;
  int64_t vertexNumber;
};

// One slab's rendering, held from its worker to the writer, in the slab's place of the ring.
struct SlabResult {
  unsigned char* records = nullptr;   // the slab's records, level after level
  FillNote* notes = nullptr;
  int64_t noteCount = 0;
  bool rendered = false;              // false: the writer sweeps the slab itself
};

constexpr uint64_t kNoPlace = UINT64_MAX;   // a slab too large for the ring

struct SweepWork {
  Units* units = nullptr;
  const ScalarGrid* grid = nullptr;
  const CaseTable* table = nullptr;
  const EdgeEnds* edges = nullptr;
  LevelList* levels = nullptr;
  int32_t levelCount = 0;
  int64_t layerCount = 0;
  int64_t slabCount = 0;
  uint64_t budgetBytes = 0;
  std::unique_ptr<int64_t[]> counts;        // [slab][level]: vertices of the level in the slab
  std::unique_ptr<int64_t[]> firstNumbers;  // [slab][level]: the number of its first vertex
  std::unique_ptr<int64_t[]> streamStart;   // [level]: file place of the level's vertex 1
  std::unique_ptr<int64_t[]> openingRecords;  // [level]: records before the first vertex
  std::unique_ptr<TextUnit*[]> levelUnits;
  std::unique_ptr<SlabResult[]> results;
  // The rendered slabs live in one ring, taken and given back in slab order, so the memory they
  // hold is the ring's whatever the sizes and the threads: ringPlace is where a slab's bytes go,
  // ringCost what it holds of the ring (its bytes and the unused end before it, when it wraps).
  std::unique_ptr<unsigned char[]> ring;
  uint64_t ringBytes = 0;
  std::unique_ptr<uint64_t[]> ringPlace;
  std::unique_ptr<uint64_t[]> ringCost;
  int32_t failedLevel = 0;
};

// What a worker's sink needs while it renders one slab.
struct RenderTarget {
  const SweepWork* work = nullptr;
  unsigned char* records = nullptr;
  const int64_t* regionStart = nullptr;    // [level]: offset of the level's records in records
  const int64_t* firstNumber = nullptr;    // [level]
  FillNote* notes = nullptr;
  int64_t noteCount = 0;
};

// What the replay of a failing slab counts.
struct ReplayTarget {
  int32_t stopLevelIndex = 0;
  int64_t stopVertexNumber = 0;
  int64_t* emitted = nullptr;              // [level]: vertices handed over before the stop
};

}  // namespace

static int64_t slabLayerStart(const SweepWork& work, int64_t slabIndex) {
  return slabIndex * work.layerCount / work.slabCount;
}

static int64_t slabRecordBytes(const SweepWork& work, int64_t slabIndex) {
  int64_t vertexCount = 0;
  const int64_t* counts = work.counts.get() + slabIndex * work.levelCount;
  for (int32_t levelIndex = 0; levelIndex < work.levelCount; ++levelIndex)
    vertexCount += counts[levelIndex];
  return vertexCount * kVertexRecordBytes;
}

// A buffer fills at most once per kBufferBytes of a level's records, and once more at their start.
static int64_t slabNoteCapacity(const SweepWork& work, int64_t slabIndex) {
  int64_t notes = 0;
  const int64_t* counts = work.counts.get() + slabIndex * work.levelCount;
  for (int32_t levelIndex = 0; levelIndex < work.levelCount; ++levelIndex)
    if (counts[levelIndex] != 0) notes += counts[levelIndex] * kVertexRecordBytes / kBufferBytes + 1;
  return notes;
}

static int countSlab(void* context, int64_t slabIndex, int) {
  SweepWork& work = *static_cast<SweepWork*>(context);
  CountSlabVertices(*work.grid, *work.table, *work.edges, *work.levels,
                    slabLayerStart(work, slabIndex), slabLayerStart(work, slabIndex + 1),
                    work.counts.get() + slabIndex * work.levelCount);
  return 0;
}

static int takeNothing(void*, int64_t, int produceStatus) { return produceStatus; }

static int renderVertex(void* context, int32_t levelNumber, int64_t vertexNumber, float x, float y,
                        float z) {
  RenderTarget& target = *static_cast<RenderTarget*>(context);
  const int32_t levelIndex = levelNumber - 1;
  const int64_t index = vertexNumber - target.firstNumber[levelIndex];
  unsigned char* at = target.records + target.regionStart[levelIndex] + index * kVertexRecordBytes;
  RenderVertexRecord(at, vertexNumber, x, y, z);
  at[kVertexRecordColumns] = '\r';
  at[kVertexRecordColumns + 1] = '\n';
  const int64_t place = target.work->streamStart[levelIndex] + (vertexNumber - 1) * kVertexRecordBytes;
  // The record reaches the end of a buffer: the unit writes it out while taking this record.
  if ((place + kVertexRecordBytes) / kBufferBytes != place / kBufferBytes)
    target.notes[target.noteCount++] = FillNote{levelIndex, vertexNumber};
  return 0;
}

// The notes follow the records, at a place fit for them.
static uint64_t slabNotesOffset(const SweepWork& work, int64_t slabIndex) {
  const uint64_t recordBytes = uint64_t(slabRecordBytes(work, slabIndex));
  return (recordBytes + alignof(FillNote) - 1) / alignof(FillNote) * alignof(FillNote);
}

static uint64_t slabBytes(const SweepWork& work, int64_t slabIndex) {
  return slabNotesOffset(work, slabIndex) +
         uint64_t(slabNoteCapacity(work, slabIndex)) * sizeof(FillNote);
}

// Gives every slab that fits the ring its place there, one after another, a slab that would run
// past the ring's end going to its start. Returns false without memory for the ring.
static bool planRing(SweepWork& work) {
  uint64_t total = 0;
  for (int64_t slabIndex = 0; slabIndex < work.slabCount; ++slabIndex)
    if (slabBytes(work, slabIndex) <= work.budgetBytes) total += slabBytes(work, slabIndex);
  work.ringBytes = total < work.budgetBytes ? total : work.budgetBytes;
  if (work.ringBytes < alignof(FillNote)) work.ringBytes = alignof(FillNote);
  work.ring.reset(new (std::nothrow) unsigned char[size_t(work.ringBytes)]);
  work.ringPlace.reset(new (std::nothrow) uint64_t[size_t(work.slabCount)]);
  work.ringCost.reset(new (std::nothrow) uint64_t[size_t(work.slabCount)]);
  if (work.ring == nullptr || work.ringPlace == nullptr || work.ringCost == nullptr) return false;
  uint64_t used = 0;   // ring bytes handed out so far, counted on past each wrap
  for (int64_t slabIndex = 0; slabIndex < work.slabCount; ++slabIndex) {
    const uint64_t bytes = slabBytes(work, slabIndex);
    if (bytes > work.ringBytes) {
      // Larger than the whole ring: swept by the writer itself, holding nothing.
      work.ringPlace[size_t(slabIndex)] = kNoPlace;
      work.ringCost[size_t(slabIndex)] = 0;
      continue;
    }
    uint64_t start = used;
    // Places are kept fit for the notes; a slab that would run past the end starts the ring anew.
    start = (start + alignof(FillNote) - 1) / alignof(FillNote) * alignof(FillNote);
    if (start % work.ringBytes + bytes > work.ringBytes) start += work.ringBytes - start % work.ringBytes;
    work.ringPlace[size_t(slabIndex)] = start % work.ringBytes;
    work.ringCost[size_t(slabIndex)] = start + bytes - used;
    used = start + bytes;
  }
  return true;
}

// The slabs in flight hold at most the ring, so their places never overlap: a place reached
// again is one whose slab has been taken.
static uint64_t slabCost(void* context, int64_t slabIndex) {
  const SweepWork& work = *static_cast<const SweepWork*>(context);
  return work.ringCost[size_t(slabIndex)];
}

// Sweeps the slab as one thread does, each level's vertices numbered on from the slab's first
// numbers, into sink. Returns SweepSlab's status, or the memory error, before anything is handed
// over, without room for the counters.
static int sweepSlabInto(const SweepWork& work, int64_t slabIndex, VertexSink sink, void* context,
                         int32_t& failedLevel) {
  const int32_t levelCount = work.levelCount;
  std::unique_ptr<int64_t[]> counters(new (std::nothrow) int64_t[size_t(levelCount)]);
  if (counters == nullptr) return errors::kNoMemory;
  const int64_t* firstNumbers = work.firstNumbers.get() + slabIndex * levelCount;
  for (int32_t levelIndex = 0; levelIndex < levelCount; ++levelIndex)
    counters[size_t(levelIndex)] = firstNumbers[levelIndex];
  LevelList slabLevels = *work.levels;
  slabLevels.vertexCounters = counters.get();
  return SweepSlab(*work.grid, *work.table, *work.edges, slabLevels, slabLayerStart(work, slabIndex),
                   slabLayerStart(work, slabIndex + 1), sink, context, failedLevel);
}

static int renderSlab(void* context, int64_t slabIndex, int) {
  SweepWork& work = *static_cast<SweepWork*>(context);
  SlabResult& result = work.results[size_t(slabIndex)];
  if (work.ringPlace[size_t(slabIndex)] == kNoPlace) return 0;
  const int32_t levelCount = work.levelCount;
  const int64_t* counts = work.counts.get() + slabIndex * levelCount;
  const int64_t* firstNumbers = work.firstNumbers.get() + slabIndex * levelCount;
  std::unique_ptr<int64_t[]> regionStart(new (std::nothrow) int64_t[size_t(levelCount)]);
  // Without memory for it the slab is left to the writer, which sweeps it as one thread does.
  if (regionStart == nullptr) return 0;
  result.records = work.ring.get() + work.ringPlace[size_t(slabIndex)];
  result.notes = reinterpret_cast<FillNote*>(result.records + slabNotesOffset(work, slabIndex));
  int64_t offset = 0;
  for (int32_t levelIndex = 0; levelIndex < levelCount; ++levelIndex) {
    regionStart[size_t(levelIndex)] = offset;
    offset += counts[levelIndex] * kVertexRecordBytes;
  }
  RenderTarget target{&work, result.records, regionStart.get(), firstNumbers, result.notes, 0};
  // The sink never fails; an interrupt request ends the slab, and the writer ends the stage on it.
  int32_t failedLevel = 0;
  int status = sweepSlabInto(work, slabIndex, renderVertex, &target, failedLevel);
  if (status == errors::kNoMemory) return 0;   // nothing rendered: the writer sweeps it
  result.noteCount = target.noteCount;
  result.rendered = true;
  return status;
}

// Moves the level's records of the slab, up to the file place end, into its unit's buffer (they
// fit: the unit writes out only where the notes say) and counts them as the unit's records.
static void moveRecordsUpTo(SweepWork& work, int64_t slabIndex, int32_t levelIndex,
                            const unsigned char* levelRecords, int64_t end) {
  TextUnit& unit = *work.levelUnits[size_t(levelIndex)];
  WriteBuffer& out = unit.out;
  const int64_t firstNumber = work.firstNumbers[size_t(slabIndex * work.levelCount + levelIndex)];
  const int64_t regionPlace = work.streamStart[size_t(levelIndex)] + (firstNumber - 1) * kVertexRecordBytes;
  const int64_t from = out.fileOffset + int64_t(out.used);
  if (end <= from) return;
  std::memcpy(out.bytes + out.used, levelRecords + (from - regionPlace), size_t(end - from));
  out.used += size_t(end - from);
  // Records begun so far, the one that reaches end included.
  const int64_t vertexNumber = (end - work.streamStart[size_t(levelIndex)] + kVertexRecordBytes - 1) /
                               kVertexRecordBytes;
  unit.recordCount = work.openingRecords[size_t(levelIndex)] + vertexNumber;
}

// The state of every unit at the failure of a write for the note's vertex, as one thread leaves
// it: each other level's buffer holds its records handed over before that vertex.
static void settleAfterFailure(SweepWork& work, int64_t slabIndex, const FillNote& failing,
                               const unsigned char* const* levelRecords) {
  const int32_t levelCount = work.levelCount;
  std::unique_ptr<int64_t[]> emitted(new (std::nothrow) int64_t[size_t(levelCount)]());
  if (emitted == nullptr) return;   // the units keep what was taken so far
  const int64_t* firstNumbers = work.firstNumbers.get() + slabIndex * levelCount;
  ReplayTarget replay{failing.levelIndex, failing.vertexNumber, emitted.get()};
  auto countUntilStop = [](void* context, int32_t levelNumber, int64_t vertexNumber, float, float,
                           float) {
    ReplayTarget& target = *static_cast<ReplayTarget*>(context);
    if (levelNumber - 1 == target.stopLevelIndex && vertexNumber == target.stopVertexNumber)
      return kReplayStop;
    target.emitted[levelNumber - 1] += 1;
    return 0;
  };
  int32_t stoppedLevel = 0;
  if (sweepSlabInto(work, slabIndex, countUntilStop, &replay, stoppedLevel) == errors::kNoMemory)
    return;
  for (int32_t levelIndex = 0; levelIndex < levelCount; ++levelIndex) {
    if (levelIndex == failing.levelIndex || emitted[size_t(levelIndex)] == 0) continue;
    const int64_t lastNumber = firstNumbers[levelIndex] + emitted[size_t(levelIndex)] - 1;
    moveRecordsUpTo(work, slabIndex, levelIndex, levelRecords[levelIndex],
                    work.streamStart[size_t(levelIndex)] + lastNumber * kVertexRecordBytes);
  }
}

// The writer's part for a slab its worker could not render: the single-threaded sweep itself.
static int sweepSlabHere(SweepWork& work, int64_t slabIndex) {
  return sweepSlabInto(work, slabIndex, AppendVertex, work.units, work.failedLevel);
}

static int writeSlab(void* context, int64_t slabIndex, int produceStatus) {
  SweepWork& work = *static_cast<SweepWork*>(context);
  if (produceStatus != 0) return produceStatus;
  SlabResult& result = work.results[size_t(slabIndex)];
  if (!result.rendered) return sweepSlabHere(work, slabIndex);
  const int32_t levelCount = work.levelCount;
  const int64_t* counts = work.counts.get() + slabIndex * levelCount;
  const int64_t* firstNumbers = work.firstNumbers.get() + slabIndex * levelCount;
  std::unique_ptr<const unsigned char*[]> levelRecords(
      new (std::nothrow) const unsigned char*[size_t(levelCount)]);
  if (levelRecords == nullptr) return errors::kNoMemory;
  const unsigned char* at = result.records;
  for (int32_t levelIndex = 0; levelIndex < levelCount; ++levelIndex) {
    levelRecords[size_t(levelIndex)] = at;
    at += counts[levelIndex] * kVertexRecordBytes;
  }
  for (int64_t noteIndex = 0; noteIndex < result.noteCount; ++noteIndex) {
    const FillNote& note = result.notes[size_t(noteIndex)];
    TextUnit& unit = *work.levelUnits[size_t(note.levelIndex)];
    const int64_t place = work.streamStart[size_t(note.levelIndex)] +
                          (note.vertexNumber - 1) * kVertexRecordBytes;
    const int64_t bufferEnd = (place / kBufferBytes + 1) * kBufferBytes;
    // The records begun by the time the buffer fills: up to the noted vertex's.
    unit.recordCount = work.openingRecords[size_t(note.levelIndex)] + note.vertexNumber;
    const int64_t regionPlace =
        work.streamStart[size_t(note.levelIndex)] +
        (firstNumbers[note.levelIndex] - 1) * kVertexRecordBytes;
    int status = 0;
    if (unit.out.used == 0 && bufferEnd - kBufferBytes >= regionPlace) {
      // The whole buffer's bytes lie in the slab: they go out from there, not through a copy.
      status = WriteFullBufferFrom(
          unit, levelRecords[size_t(note.levelIndex)] + (bufferEnd - kBufferBytes - regionPlace));
    } else {
      moveRecordsUpTo(work, slabIndex, note.levelIndex, levelRecords[size_t(note.levelIndex)],
                      bufferEnd);
      status = FlushBuffer(unit);
    }
    if (status != 0) {
      work.failedLevel = note.levelIndex + 1;
      settleAfterFailure(work, slabIndex, note, levelRecords.get());
      result = SlabResult{};
      return status;
    }
  }
  for (int32_t levelIndex = 0; levelIndex < levelCount; ++levelIndex) {
    if (counts[levelIndex] == 0) continue;
    const int64_t lastNumber = firstNumbers[levelIndex] + counts[levelIndex] - 1;
    moveRecordsUpTo(work, slabIndex, levelIndex, levelRecords[size_t(levelIndex)],
                    work.streamStart[size_t(levelIndex)] + lastNumber * kVertexRecordBytes);
  }
  result = SlabResult{};
  return 0;
}

// The slabs of a parallel sweep, or 0 when one thread is the better choice: few cells, too few
// layers, or more levels than the count table holds for two slabs per thread.
static int64_t slabCountFor(const ScalarGrid& grid, const LevelList& levels,
                            const ParallelPlan& plan) {
  if (plan.threadCount < 2 || levels.count <= 0 || grid.nx < 3 || grid.ny < 2 || grid.nz < 2)
    return 0;
  const int64_t layerCount = int64_t(grid.nx) - 1;
  if (layerCount * (int64_t(grid.ny) - 1) * (int64_t(grid.nz) - 1) < plan.minimumParallelCells)
    return 0;
  int64_t slabCount = int64_t(plan.threadCount) * plan.slabsPerThread;
  if (slabCount > layerCount) slabCount = layerCount;
  const int64_t fitting = int64_t(plan.countTableBytes / (2 * sizeof(int64_t) * uint64_t(levels.count)));
  if (slabCount > fitting) slabCount = fitting;
  return slabCount >= 2 ? slabCount : 0;
}

int SweepIntoMeshFiles(Units& units, const ScalarGrid& grid, const CaseTable& table,
                       const EdgeEnds& edges, LevelList& levels, const ParallelPlan& plan,
                       int32_t& failedLevel) {
  const int64_t slabCount = slabCountFor(grid, levels, plan);
  if (slabCount == 0) return CellSweep(grid, table, edges, levels, AppendVertex, &units, failedLevel);

  SweepWork work;
  work.units = &units;
  work.grid = &grid;
  work.table = &table;
  work.edges = &edges;
  work.levels = &levels;
  work.levelCount = levels.count;
  work.layerCount = int64_t(grid.nx) - 1;
  work.slabCount = slabCount;
  work.budgetBytes = plan.stageBudgetBytes;
  const size_t tableEntries = size_t(slabCount) * size_t(levels.count);
  work.counts.reset(new (std::nothrow) int64_t[tableEntries]());
  work.firstNumbers.reset(new (std::nothrow) int64_t[tableEntries]);
  work.streamStart.reset(new (std::nothrow) int64_t[size_t(levels.count)]);
  work.openingRecords.reset(new (std::nothrow) int64_t[size_t(levels.count)]);
  work.levelUnits.reset(new (std::nothrow) TextUnit*[size_t(levels.count)]);
  work.results.reset(new (std::nothrow) SlabResult[size_t(slabCount)]);
  bool ready = work.counts != nullptr && work.firstNumbers != nullptr && work.streamStart != nullptr &&
               work.openingRecords != nullptr && work.levelUnits != nullptr && work.results != nullptr;
  for (int32_t levelIndex = 0; ready && levelIndex < levels.count; ++levelIndex) {
    TextUnit* unit = FindUnit(units, levelIndex + 1);
    // The records go straight into the buffer, so the unit must be the plain file unit that
    // OpenMeshFile leaves between whole records.
    ready = unit != nullptr && !unit->isConsole && unit->layout == RecordLayout::PlainLayout &&
            !unit->flushEachRecord && unit->lastOperation == LastOperation::Write &&
            unit->out.used < kWriteBufferBytes;
    if (!ready) break;
    work.levelUnits[size_t(levelIndex)] = unit;
    work.streamStart[size_t(levelIndex)] = unit->out.fileOffset + int64_t(unit->out.used);
    work.openingRecords[size_t(levelIndex)] = unit->recordCount;
  }
  if (!ready) return CellSweep(grid, table, edges, levels, AppendVertex, &units, failedLevel);

  OrderedTasks counting;
  counting.taskCount = slabCount;
  counting.context = &work;
  counting.produce = countSlab;
  counting.take = takeNothing;
  if (RunOrderedTasks(counting, plan.threadCount) != 0)
    return CellSweep(grid, table, edges, levels, AppendVertex, &units, failedLevel);
  for (int32_t levelIndex = 0; levelIndex < levels.count; ++levelIndex) {
    int64_t nextNumber = 1;
    for (int64_t slabIndex = 0; slabIndex < slabCount; ++slabIndex) {
      const size_t entry = size_t(slabIndex) * size_t(levels.count) + size_t(levelIndex);
      work.firstNumbers[entry] = nextNumber;
      nextNumber += work.counts[entry];
    }
    levels.vertexCounters[levelIndex] = nextNumber;   // as CellSweep leaves it
  }

  if (!planRing(work)) {
    for (int32_t levelIndex = 0; levelIndex < levels.count; ++levelIndex)
      levels.vertexCounters[levelIndex] = 1;
    return CellSweep(grid, table, edges, levels, AppendVertex, &units, failedLevel);
  }
  OrderedTasks rendering;
  rendering.taskCount = slabCount;
  rendering.budgetBytes = work.ringBytes;
  rendering.context = &work;
  rendering.costOf = slabCost;
  rendering.produce = renderSlab;
  rendering.take = writeSlab;
  int status = RunOrderedTasks(rendering, plan.threadCount);
  if (status == errors::kNoMemory && work.failedLevel == 0) {
    // No worker could start and nothing is written yet: one thread does it all.
    for (int32_t levelIndex = 0; levelIndex < levels.count; ++levelIndex)
      levels.vertexCounters[levelIndex] = 1;
    return CellSweep(grid, table, edges, levels, AppendVertex, &units, failedLevel);
  }
  failedLevel = work.failedLevel;
  return status;
}

// The parallel sweep in named passes: count each slab's vertices per level, sum the counts into
// each slab's first vertex numbers, render each slab's records into a ring, and append them to the
// level's file in slab order. A level's records of a slab are a run of whole records that follows
// the same level's records of the slab before, so each file receives exactly the byte stream of
// one thread and its record stream writes the same buffers at the same offsets. Everything that
// can fail for memory is made before the first record goes out; what is left to fail after it is
// a write or an interrupt, and that ends the run.
#include "conversion/parallel_sweep.h"

#include <memory>
#include <new>

#include "conversion/mesh_writer.h"
#include "conversion/ordered_tasks.h"
#include "textio/error_numbers.h"
#include "textio/field_records.h"

namespace {

constexpr int64_t kVertexRecordBytes = kVertexRecordColumns + 2;   // with its CR LF
constexpr uint64_t kNoPlace = UINT64_MAX;   // a slab too large for the ring

struct SweepWork {
  Units* units = nullptr;
  const ScalarGrid* grid = nullptr;
  const CaseTable* table = nullptr;
  const EdgeEnds* edges = nullptr;
  const LevelList* levels = nullptr;
  int32_t levelCount = 0;
  int64_t layerCount = 0;
  int64_t slabCount = 0;
  int threadCount = 1;
  uint64_t budgetBytes = 0;
  std::unique_ptr<int64_t[]> counts;         // [slab][level]: vertices of the level in the slab
  std::unique_ptr<int64_t[]> firstNumbers;   // [slab][level]: the number of its first vertex
  // Per thread, the calling one (0) included: the counters and the level offsets of the slab it
  // renders; and the writer's own counters for a slab it sweeps itself.
  std::unique_ptr<int64_t[]> workerCounters;      // [thread][level]
  std::unique_ptr<int64_t[]> workerRegionStart;   // [thread][level]
  std::unique_ptr<int64_t[]> writerCounters;      // [level]
  TaskBoard counting;
  TaskBoard rendering;
  // The rendered slabs live in one ring, taken and given back in slab order, so the memory they
  // hold is the ring's whatever the sizes and the threads: ringPlace is where a slab's bytes go,
  // ringCost what it holds of the ring (its bytes and the unused end before it, when it wraps).
  std::unique_ptr<unsigned char[]> ring;
  uint64_t ringBytes = 0;
  std::unique_ptr<uint64_t[]> ringPlace;
  std::unique_ptr<uint64_t[]> ringCost;
  int32_t failedLevel = 0;
};

}  // namespace

static int64_t slabLayerStart(const SweepWork& work, int64_t slabIndex) {
  return slabIndex * work.layerCount / work.slabCount;
}

static uint64_t slabRecordBytes(const SweepWork& work, int64_t slabIndex) {
  int64_t vertexCount = 0;
  const int64_t* counts = work.counts.get() + slabIndex * work.levelCount;
  for (int32_t levelIndex = 0; levelIndex < work.levelCount; ++levelIndex)
    vertexCount += counts[levelIndex];
  return uint64_t(vertexCount * kVertexRecordBytes);
}

// The memory of the passes that does not depend on the counts: the tables, the scratch and the
// boards. Returns false without it.
static bool prepareWork(SweepWork& work) {
  const size_t tableEntries = size_t(work.slabCount) * size_t(work.levelCount);
  const size_t scratchEntries = size_t(work.threadCount) * size_t(work.levelCount);
  work.counts.reset(new (std::nothrow) int64_t[tableEntries]());
  work.firstNumbers.reset(new (std::nothrow) int64_t[tableEntries]);
  work.workerCounters.reset(new (std::nothrow) int64_t[scratchEntries]);
  work.workerRegionStart.reset(new (std::nothrow) int64_t[scratchEntries]);
  work.writerCounters.reset(new (std::nothrow) int64_t[size_t(work.levelCount)]);
  work.ringPlace.reset(new (std::nothrow) uint64_t[size_t(work.slabCount)]);
  work.ringCost.reset(new (std::nothrow) uint64_t[size_t(work.slabCount)]);
  if (work.counts == nullptr || work.firstNumbers == nullptr || work.workerCounters == nullptr ||
      work.workerRegionStart == nullptr || work.writerCounters == nullptr ||
      work.ringPlace == nullptr || work.ringCost == nullptr)
    return false;
  return PrepareTasks(work.counting, work.slabCount, work.threadCount) &&
         PrepareTasks(work.rendering, work.slabCount, work.threadCount);
}

// Gives every slab that fits the ring its place there, one after another, a slab that would run
// past the ring's end going to its start. Returns false without memory for the ring.
static bool planRing(SweepWork& work) {
  uint64_t total = 0;
  for (int64_t slabIndex = 0; slabIndex < work.slabCount; ++slabIndex)
    if (slabRecordBytes(work, slabIndex) <= work.budgetBytes) total += slabRecordBytes(work, slabIndex);
  work.ringBytes = total < work.budgetBytes ? total : work.budgetBytes;
  if (work.ringBytes < 1) work.ringBytes = 1;
  work.ring.reset(new (std::nothrow) unsigned char[size_t(work.ringBytes)]);
  if (work.ring == nullptr) return false;
  uint64_t used = 0;   // ring bytes handed out so far, counted on past each wrap
  for (int64_t slabIndex = 0; slabIndex < work.slabCount; ++slabIndex) {
    const uint64_t bytes = slabRecordBytes(work, slabIndex);
    if (bytes > work.ringBytes) {
      // Larger than the whole ring: swept by the writer itself, holding nothing.
      work.ringPlace[size_t(slabIndex)] = kNoPlace;
      work.ringCost[size_t(slabIndex)] = 0;
      continue;
    }
    uint64_t start = used;
    if (start % work.ringBytes + bytes > work.ringBytes) start += work.ringBytes - start % work.ringBytes;
    work.ringPlace[size_t(slabIndex)] = start % work.ringBytes;
    work.ringCost[size_t(slabIndex)] = start + bytes - used;
    used = start + bytes;
  }
  return true;
}

// Sweeps the slab as one thread does, each level's vertices numbered on from the slab's first
// numbers kept in counters, into sink. Returns SweepSlab's status.
static int sweepSlabInto(const SweepWork& work, int64_t slabIndex, int64_t* counters,
                         VertexSink sink, int32_t& failedLevel) {
  const int32_t levelCount = work.levelCount;
  const int64_t* firstNumbers = work.firstNumbers.get() + slabIndex * levelCount;
  for (int32_t levelIndex = 0; levelIndex < levelCount; ++levelIndex)
    counters[levelIndex] = firstNumbers[levelIndex];
  LevelList slabLevels = *work.levels;
  slabLevels.vertexCounters = counters;
  return SweepSlab(*work.grid, *work.table, *work.edges, slabLevels, slabLayerStart(work, slabIndex),
                   slabLayerStart(work, slabIndex + 1), sink, failedLevel);
}

// The slab's records in its place of the ring, level after level, each record at the place its
// number gives it. Returns 0, or the interrupt error number when the slab stopped for one.
static int renderSlab(SweepWork& work, int64_t slabIndex, int workerIndex) {
  if (work.ringPlace[size_t(slabIndex)] == kNoPlace) return 0;
  const int32_t levelCount = work.levelCount;
  const int64_t* counts = work.counts.get() + slabIndex * levelCount;
  const int64_t* firstNumbers = work.firstNumbers.get() + slabIndex * levelCount;
  int64_t* regionStart = work.workerRegionStart.get() + int64_t(workerIndex) * levelCount;
  int64_t offset = 0;
  for (int32_t levelIndex = 0; levelIndex < levelCount; ++levelIndex) {
    regionStart[levelIndex] = offset;
    offset += counts[levelIndex] * kVertexRecordBytes;
  }
  unsigned char* const records = work.ring.get() + work.ringPlace[size_t(slabIndex)];
  auto render = [&](int32_t levelNumber, int64_t vertexNumber, float x, float y, float z) {
    const int32_t levelIndex = levelNumber - 1;
    unsigned char* at = records + regionStart[levelIndex] +
                        (vertexNumber - firstNumbers[levelIndex]) * kVertexRecordBytes;
    RenderVertexRecord(at, vertexNumber, x, y, z);
    at[kVertexRecordColumns] = '\r';
    at[kVertexRecordColumns + 1] = '\n';
    return 0;
  };
  // The sink never fails; an interrupt request ends the slab, and the writer ends the stage on it.
  int32_t failedLevel = 0;
  return sweepSlabInto(work, slabIndex, work.workerCounters.get() + int64_t(workerIndex) * levelCount,
                       render, failedLevel);
}

// The writer's part of a slab, in slab order: each level's records appended to its file, or,
// for a slab too large for the ring, the slab swept into the files as one thread does.
static TakeOutcome writeSlab(SweepWork& work, int64_t slabIndex, int renderStatus) {
  if (renderStatus != 0) return TakeFailure(renderStatus);
  Units& units = *work.units;
  if (work.ringPlace[size_t(slabIndex)] == kNoPlace) {
    MeshVertexSink append{&units};
    if (int status = sweepSlabInto(work, slabIndex, work.writerCounters.get(), append, work.failedLevel);
        status != 0)
      return TakeFailure(status);
    return kTakeContinue;
  }
  const int32_t levelCount = work.levelCount;
  const int64_t* counts = work.counts.get() + slabIndex * levelCount;
  const unsigned char* at = work.ring.get() + work.ringPlace[size_t(slabIndex)];
  for (int32_t levelIndex = 0; levelIndex < levelCount; ++levelIndex) {
    if (counts[levelIndex] == 0) continue;
    if (int status = AppendRecords(units, levelIndex + 1, at, counts[levelIndex], kVertexRecordBytes);
        status != 0) {
      work.failedLevel = levelIndex + 1;
      return TakeFailure(status);
    }
    at += counts[levelIndex] * kVertexRecordBytes;
  }
  return kTakeContinue;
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

// Every level's unit takes runs of records: the plain file units that OpenMeshFile leaves.
static bool unitsTakeRecordRuns(const Units& units, int32_t levelCount) {
  for (int32_t levelNumber = 1; levelNumber <= levelCount; ++levelNumber) {
    RecordPlace place;
    if (NextRecordPlace(units, levelNumber, place) != 0) return false;
  }
  return true;
}

// The sweep on the calling thread alone, the sequential program step for step.
static int sweepInTurn(Units& units, const ScalarGrid& grid, const CaseTable& table,
                       const EdgeEnds& edges, LevelList& levels, int32_t& failedLevel) {
  MeshVertexSink append{&units};
  return CellSweep(grid, table, edges, levels, append, failedLevel);
}

int SweepIntoMeshFiles(Units& units, const ScalarGrid& grid, const CaseTable& table,
                       const EdgeEnds& edges, LevelList& levels, const ParallelPlan& plan,
                       int32_t& failedLevel) {
  // The one decision: the parallel passes, or one thread. It is taken before anything is written
  // and never taken back.
  const int64_t slabCount = slabCountFor(grid, levels, plan);
  if (slabCount == 0 || !unitsTakeRecordRuns(units, levels.count))
    return sweepInTurn(units, grid, table, edges, levels, failedLevel);
  SweepWork work;
  work.units = &units;
  work.grid = &grid;
  work.table = &table;
  work.edges = &edges;
  work.levels = &levels;
  work.levelCount = levels.count;
  work.layerCount = int64_t(grid.nx) - 1;
  work.slabCount = slabCount;
  work.threadCount = plan.threadCount;
  work.budgetBytes = plan.stageBudgetBytes;
  if (!prepareWork(work)) return sweepInTurn(units, grid, table, edges, levels, failedLevel);

  // Counting: each slab's vertices per level. It writes nothing.
  if (int status = RunOrderedTasks(
          work.counting, 0, [](int64_t) { return uint64_t(0); },
          [&work](int64_t slabIndex, int) {
            CountSlabVertices(*work.grid, *work.table, *work.edges, *work.levels,
                              slabLayerStart(work, slabIndex), slabLayerStart(work, slabIndex + 1),
                              work.counts.get() + slabIndex * work.levelCount);
            return 0;
          },
          [](int64_t, int) { return kTakeContinue; });
      status != 0)
    return status;

  // Summing: the first vertex number of each level in each slab.
  for (int32_t levelIndex = 0; levelIndex < levels.count; ++levelIndex) {
    int64_t nextNumber = 1;
    for (int64_t slabIndex = 0; slabIndex < slabCount; ++slabIndex) {
      const size_t entry = size_t(slabIndex) * size_t(levels.count) + size_t(levelIndex);
      work.firstNumbers[entry] = nextNumber;
      nextNumber += work.counts[entry];
    }
  }
  // The last memory of the passes; without it nothing has been written yet.
  if (!planRing(work)) return sweepInTurn(units, grid, table, edges, levels, failedLevel);

  // Rendering and writing: from here on a failure is the run's.
  const int status = RunOrderedTasks(
      work.rendering, work.ringBytes,
      [&work](int64_t slabIndex) { return work.ringCost[size_t(slabIndex)]; },
      [&work](int64_t slabIndex, int workerIndex) { return renderSlab(work, slabIndex, workerIndex); },
      [&work](int64_t slabIndex, int renderStatus) { return writeSlab(work, slabIndex, renderStatus); });
  if (status != 0) {
    failedLevel = work.failedLevel;
    return status;
  }
  for (int32_t levelIndex = 0; levelIndex < levels.count; ++levelIndex) {
    const size_t lastEntry = size_t(slabCount - 1) * size_t(levels.count) + size_t(levelIndex);
    levels.vertexCounters[levelIndex] = work.firstNumbers[lastEntry] + work.counts[lastEntry];
  }
  return 0;
}

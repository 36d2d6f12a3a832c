// The parallel sweep in named passes. Counting: each granule of rows of cells gets its vertex
// count per level. Summing: the running sums give every granule's first vertex numbers, and the
// granules are grouped into slabs of a few MiB of records each. Rendering and writing: threads
// render the slabs' records into the ring, level after level, each at the place its number gives
// it; the levels' files are written in groups, each group by one thread at a time, whichever is
// free, appending each rendered slab's records of its levels in slab order. So every file
// receives exactly one thread's byte stream, its record stream writes the same buffers at the
// same offsets, and several files are written at once. Everything that can fail for memory is made before the first record goes out;
// what is left to fail after it is a write or an interrupt, and that ends the run.
#include "conversion/parallel_sweep.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include "conversion/mesh_writer.h"
#include "conversion/ordered_tasks.h"
#include "textio/error_numbers.h"
#include "textio/field_records.h"

namespace {

constexpr int64_t kVertexRecordBytes = kVertexRecordColumns + 2;   // with its CR LF
constexpr uint64_t kNoPlace = UINT64_MAX;   // a slab too large for the ring
// A slab's records stay below this, and below a share of the ring that lets every thread hold
// two slabs, so the ring always has room for work ahead of the writing.
constexpr uint64_t kLargestSlabBytes = uint64_t(4) << 20;
// The granules of the count: rows of cells in runs, so that a slab can be a small part of a
// layer when the layers hold many records, and few enough that the counting tasks cost little.
constexpr int64_t kMostGranules = 4096;

struct SweepWork {
  Units* units = nullptr;
  const ScalarGrid* grid = nullptr;
  const CaseTable* table = nullptr;
  const EdgeEnds* edges = nullptr;
  const LevelList* levels = nullptr;
  int32_t levelCount = 0;
  int64_t rowCount = 0;   // the grid's rows of cells
  int64_t granuleCount = 0;
  int threadCount = 1;
  int64_t slabsPerThread = 8;
  uint64_t budgetBytes = 0;
  // [granule + 1][level]: the count of the granule's vertices of the level, then, summed, the
  // number of its first vertex in the next granule; row 0 holds 1 for every level.
  std::unique_ptr<int64_t[]> firstNumbers;
  int64_t slabCount = 0;
  std::unique_ptr<int64_t[]> slabGranule;   // [slab + 1]: the slab's first granule
  // Per thread, the calling one (0) included: the counters and the level offsets of the slab it
  // renders or sweeps.
  std::unique_ptr<int64_t[]> workerCounters;      // [thread][level]
  std::unique_ptr<int64_t[]> workerRegionStart;   // [thread][level]
  std::unique_ptr<int64_t[]> writerCounters;      // [level]: for a slab swept in turn
  TaskBoard counting;
  TaskBoard rendering;
  // The rendered slabs live in one ring, taken and given back in slab order, so the memory they
  // hold is the ring's whatever the sizes and the threads: ringPlace is where a slab's bytes go,
  // ringCost what it holds of the ring (its bytes and the unused end before it, when it wraps).
  std::unique_ptr<unsigned char[]> ring;
  uint64_t ringBytes = 0;
  std::unique_ptr<uint64_t[]> ringPlace;
  std::unique_ptr<uint64_t[]> ringCost;
  // The writing: levels in groups, each group's files written by one thread at a time, slab after
  // slab, by whichever thread is free; writtenSlabs[group] is how many slabs the group's files
  // hold, renderedSlabs how many slabs from the first are rendered.
  int32_t groupCount = 1;
  std::unique_ptr<int64_t[]> writtenSlabs;
  std::unique_ptr<bool[]> groupBusy;
  std::unique_ptr<bool[]> rendered;   // [slab]
  int64_t renderedSlabs = 0;
  std::mutex writeLock;
  std::condition_variable written;    // a group's files took slabs, or the writing failed
  int64_t writtenEvents = 0;          // counts those events, so that a waiter misses none
  std::atomic<bool> failed{false};    // a write or an interrupt ended the writing
  int failureStatus = 0;               // the first failure in time
  int32_t failedLevel = 0;
  // For the failure path: each level's failed write's status (0: none), its unit's records
  // before the sweep, and the next vertex the replay in one thread's order hands it.
  std::unique_ptr<int[]> levelFailure;       // [level]
  std::unique_ptr<int64_t[]> recordsBefore;  // [level]
  std::unique_ptr<int64_t[]> replayNext;     // [level]
};

}  // namespace

static int64_t granuleRowStart(const SweepWork& work, int64_t granule) {
  return granule * work.rowCount / work.granuleCount;
}

static const int64_t* firstNumbersOf(const SweepWork& work, int64_t granule) {
  return work.firstNumbers.get() + granule * work.levelCount;
}

// The vertices of the level in slab: the difference of the first numbers around it.
static int64_t slabVertexCount(const SweepWork& work, int64_t slabIndex, int32_t levelIndex) {
  return firstNumbersOf(work, work.slabGranule[size_t(slabIndex + 1)])[levelIndex] -
         firstNumbersOf(work, work.slabGranule[size_t(slabIndex)])[levelIndex];
}

static uint64_t granuleRangeBytes(const SweepWork& work, int64_t firstGranule, int64_t endGranule) {
  int64_t vertexCount = 0;
  const int64_t* first = firstNumbersOf(work, firstGranule);
  const int64_t* end = firstNumbersOf(work, endGranule);
  for (int32_t levelIndex = 0; levelIndex < work.levelCount; ++levelIndex)
    vertexCount += end[levelIndex] - first[levelIndex];
  return uint64_t(vertexCount) * uint64_t(kVertexRecordBytes);
}

static uint64_t slabRecordBytes(const SweepWork& work, int64_t slabIndex) {
  return granuleRangeBytes(work, work.slabGranule[size_t(slabIndex)],
                           work.slabGranule[size_t(slabIndex + 1)]);
}

// The memory of the passes that does not depend on the counts: the tables, the scratch and the
// boards. Returns false without it.
static bool prepareWork(SweepWork& work) {
  const size_t numberEntries = size_t(work.granuleCount + 1) * size_t(work.levelCount);
  const size_t scratchEntries = size_t(work.threadCount) * size_t(work.levelCount);
  const size_t slabEntries = size_t(work.granuleCount + 1);
  work.firstNumbers.reset(new (std::nothrow) int64_t[numberEntries]());
  work.slabGranule.reset(new (std::nothrow) int64_t[slabEntries]);
  work.workerCounters.reset(new (std::nothrow) int64_t[scratchEntries]);
  work.workerRegionStart.reset(new (std::nothrow) int64_t[scratchEntries]);
  work.writerCounters.reset(new (std::nothrow) int64_t[size_t(work.levelCount)]);
  work.ringPlace.reset(new (std::nothrow) uint64_t[slabEntries]);
  work.ringCost.reset(new (std::nothrow) uint64_t[slabEntries]);
  work.writtenSlabs.reset(new (std::nothrow) int64_t[size_t(work.groupCount)]());
  work.groupBusy.reset(new (std::nothrow) bool[size_t(work.groupCount)]());
  work.rendered.reset(new (std::nothrow) bool[slabEntries]());
  work.levelFailure.reset(new (std::nothrow) int[size_t(work.levelCount)]());
  work.recordsBefore.reset(new (std::nothrow) int64_t[size_t(work.levelCount)]);
  work.replayNext.reset(new (std::nothrow) int64_t[size_t(work.levelCount)]);
  if (work.levelFailure == nullptr || work.recordsBefore == nullptr || work.replayNext == nullptr)
    return false;
  if (work.firstNumbers == nullptr || work.slabGranule == nullptr || work.workerCounters == nullptr ||
      work.workerRegionStart == nullptr || work.writerCounters == nullptr || work.ringPlace == nullptr || work.ringCost == nullptr ||
      work.writtenSlabs == nullptr || work.groupBusy == nullptr || work.rendered == nullptr)
    return false;
  // The slabs are not known before the counts, but there are never more than granules.
  return PrepareTasks(work.counting, work.granuleCount, work.threadCount) &&
         PrepareTasks(work.rendering, work.granuleCount, work.threadCount);
}

// Sums the counts into first numbers, level by level.
static void sumCounts(SweepWork& work) {
  int64_t* numbers = work.firstNumbers.get();
  for (int32_t levelIndex = 0; levelIndex < work.levelCount; ++levelIndex) numbers[levelIndex] = 1;
  for (int64_t granule = 1; granule <= work.granuleCount; ++granule) {
    int64_t* row = numbers + granule * work.levelCount;
    const int64_t* before = row - work.levelCount;
    for (int32_t levelIndex = 0; levelIndex < work.levelCount; ++levelIndex)
      row[levelIndex] += before[levelIndex];
  }
}

// Groups the granules into slabs: a slab ends once it holds its share of the work (cells and
// records alike, so that the threads stay busy whether the field is cut often or seldom) or would
// grow past the largest slab the ring should hold.
static void planSlabs(SweepWork& work) {
  const uint64_t ringShare = work.budgetBytes / (2 * uint64_t(work.threadCount));
  const uint64_t largest = ringShare < kLargestSlabBytes ? ringShare : kLargestSlabBytes;
  const uint64_t cellsPerRow = uint64_t(work.grid->nz - 1);
  // A cell classified costs about as much as two bytes of records rendered.
  auto weightOf = [&](int64_t firstGranule, int64_t endGranule) {
    const uint64_t rows = uint64_t(granuleRowStart(work, endGranule) - granuleRowStart(work, firstGranule));
    return 2 * rows * cellsPerRow + granuleRangeBytes(work, firstGranule, endGranule);
  };
  const uint64_t share =
      weightOf(0, work.granuleCount) / (uint64_t(work.threadCount) * uint64_t(work.slabsPerThread)) + 1;
  work.slabCount = 0;
  int64_t start = 0;
  while (start < work.granuleCount) {
    int64_t end = start + 1;
    while (end < work.granuleCount && weightOf(start, end + 1) <= share &&
           granuleRangeBytes(work, start, end + 1) <= largest)
      ++end;
    work.slabGranule[size_t(work.slabCount++)] = start;
    start = end;
  }
  work.slabGranule[size_t(work.slabCount)] = work.granuleCount;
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
      // Larger than the whole ring (a single granule can be): swept into the files in turn.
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
// numbers kept in counters, into sink. Returns SweepRows's status.
static int sweepSlabInto(const SweepWork& work, int64_t slabIndex, int64_t* counters,
                         VertexSink sink, int32_t& failedLevel) {
  const int64_t firstGranule = work.slabGranule[size_t(slabIndex)];
  const int64_t endGranule = work.slabGranule[size_t(slabIndex + 1)];
  const int64_t* firstNumbers = firstNumbersOf(work, firstGranule);
  for (int32_t levelIndex = 0; levelIndex < work.levelCount; ++levelIndex)
    counters[levelIndex] = firstNumbers[levelIndex];
  LevelList slabLevels = *work.levels;
  slabLevels.vertexCounters = counters;
  // The count found the granules that hand over no vertex: their cells are not classified again.
  int64_t granule = firstGranule;
  while (granule < endGranule) {
    while (granule < endGranule && granuleRangeBytes(work, granule, granule + 1) == 0) ++granule;
    const int64_t runStart = granule;
    while (granule < endGranule && granuleRangeBytes(work, granule, granule + 1) != 0) ++granule;
    if (runStart == granule) break;
    if (int status = SweepRows(*work.grid, *work.table, *work.edges, slabLevels,
                               granuleRowStart(work, runStart), granuleRowStart(work, granule),
                               sink, failedLevel);
        status != 0)
      return status;
  }
  return 0;
}

// The offset of the level's records among the slab's, which lie level after level.
static int64_t levelRegionStart(const SweepWork& work, int64_t slabIndex, int32_t levelIndex) {
  int64_t offset = 0;
  for (int32_t before = 0; before < levelIndex; ++before)
    offset += slabVertexCount(work, slabIndex, before) * kVertexRecordBytes;
  return offset;
}

// The slab's records in its place of the ring, level after level, each record at the place its
// number gives it. Returns 0, or the interrupt error number when the slab stopped for one.
static int renderSlab(SweepWork& work, int64_t slabIndex, int workerIndex) {
  const int32_t levelCount = work.levelCount;
  const int64_t* firstNumbers = firstNumbersOf(work, work.slabGranule[size_t(slabIndex)]);
  int64_t* regionStart = work.workerRegionStart.get() + int64_t(workerIndex) * levelCount;
  int64_t offset = 0;
  for (int32_t levelIndex = 0; levelIndex < levelCount; ++levelIndex) {
    regionStart[levelIndex] = offset;
    offset += slabVertexCount(work, slabIndex, levelIndex) * kVertexRecordBytes;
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
  // The sink never fails; an interrupt request ends the slab.
  int32_t failedLevel = 0;
  return sweepSlabInto(work, slabIndex, work.workerCounters.get() + int64_t(workerIndex) * levelCount,
                       render, failedLevel);
}

// The levels [first, end) of the group.
static void groupLevels(const SweepWork& work, int32_t group, int32_t& first, int32_t& end) {
  first = int32_t(int64_t(group) * work.levelCount / work.groupCount);
  end = int32_t(int64_t(group + 1) * work.levelCount / work.groupCount);
}

// Ends every thread's writing with the first failure met, and keeps each level's failed write
// for the replay. Called under the write lock.
static void noteFailure(SweepWork& work, int status, int32_t failedLevel) {
  if (failedLevel > 0 && work.levelFailure[size_t(failedLevel - 1)] == 0)
    work.levelFailure[size_t(failedLevel - 1)] = status;
  if (!work.failed) {
    work.failureStatus = status;
    work.failedLevel = failedLevel;
    work.failed = true;
  }
  work.writtenEvents += 1;
  work.written.notify_all();
}

// The group's records of the rendered slab, level after level, into their files. Returns 0, or
// the failed write's error number with failedLevel set; stops between levels once the writing
// has failed elsewhere.
static int appendGroup(SweepWork& work, int64_t slabIndex, int32_t group, int32_t& failedLevel) {
  int32_t first = 0, end = 0;
  groupLevels(work, group, first, end);
  const unsigned char* at = work.ring.get() + work.ringPlace[size_t(slabIndex)] +
                            levelRegionStart(work, slabIndex, first);
  for (int32_t levelIndex = first; levelIndex < end && !work.failed; ++levelIndex) {
    const int64_t count = slabVertexCount(work, slabIndex, levelIndex);
    if (count == 0) continue;
    if (int status = AppendRecords(*work.units, levelIndex + 1, at, count, kVertexRecordBytes);
        status != 0) {
      failedLevel = levelIndex + 1;
      return status;
    }
    at += count * kVertexRecordBytes;
  }
  return 0;
}

// Writes what is ready for one group that no thread is writing: the rendered slabs its files do
// not hold yet, in slab order, up to a slab too large for the ring (which the writer sweeps in
// turn). Returns true when it wrote some, false when no group had anything ready.
static bool writeReady(SweepWork& work) {
  std::unique_lock<std::mutex> guard(work.writeLock);
  if (work.failed) return false;
  for (int32_t group = 0; group < work.groupCount; ++group) {
    int64_t end = work.writtenSlabs[size_t(group)];
    if (work.groupBusy[size_t(group)] || end >= work.renderedSlabs) continue;
    while (end < work.renderedSlabs && work.ringPlace[size_t(end)] != kNoPlace) ++end;
    int64_t slabIndex = work.writtenSlabs[size_t(group)];
    if (end == slabIndex) continue;
    work.groupBusy[size_t(group)] = true;
    guard.unlock();
    int status = 0;
    int32_t failedLevel = 0;
    for (; slabIndex < end && status == 0 && !work.failed; ++slabIndex)
      status = appendGroup(work, slabIndex, group, failedLevel);
    guard.lock();
    work.groupBusy[size_t(group)] = false;
    if (status != 0) {
      noteFailure(work, status, failedLevel);
    } else if (!work.failed) {
      work.writtenSlabs[size_t(group)] = end;
    }
    work.writtenEvents += 1;
    work.written.notify_all();
    return true;
  }
  return false;
}

// A slab's own part: rendered into its place of the ring (a slab too large for it is left to the
// writer), then whatever writing is ready. Returns 0, or the interrupt error number.
static int renderThenWrite(SweepWork& work, int64_t slabIndex, int workerIndex) {
  if (work.ringPlace[size_t(slabIndex)] != kNoPlace) {
    if (int status = renderSlab(work, slabIndex, workerIndex); status != 0) {
      std::lock_guard<std::mutex> guard(work.writeLock);
      noteFailure(work, status, 0);
      return status;
    }
  }
  bool moreToWrite = false;
  {
    std::lock_guard<std::mutex> guard(work.writeLock);
    work.rendered[size_t(slabIndex)] = true;
    const int64_t before = work.renderedSlabs;
    while (work.renderedSlabs < work.slabCount && work.rendered[size_t(work.renderedSlabs)])
      work.renderedSlabs += 1;
    moreToWrite = work.renderedSlabs != before;
  }
  // Every group's files may take the slabs now: the threads that wait for room write them.
  if (moreToWrite) WakeHelpers(work.rendering);
  (void)writeReady(work);
  return 0;
}

// The calling thread's take of a slab, in slab order: the slab is given back to the ring once
// every group's files hold it, the caller writing what is ready meanwhile; a slab too large for
// the ring is swept into the files here, as one thread does, once every file holds the slabs
// before it. Returns the failure of the writing, if any.
static TakeOutcome takeSlab(SweepWork& work, int64_t slabIndex) {
  std::unique_lock<std::mutex> guard(work.writeLock);
  for (;;) {
    if (work.failed) return TakeFailure(work.failureStatus);
    bool allHold = true;
    bool allReady = true;   // every file holds the slabs before this one, none is being written
    for (int32_t group = 0; group < work.groupCount; ++group) {
      allHold = allHold && work.writtenSlabs[size_t(group)] > slabIndex;
      allReady = allReady && work.writtenSlabs[size_t(group)] == slabIndex &&
                 !work.groupBusy[size_t(group)];
    }
    if (allHold) return kTakeContinue;
    if (work.ringPlace[size_t(slabIndex)] == kNoPlace && allReady) {
      guard.unlock();
      MeshVertexSink append{work.units};
      int32_t failedLevel = 0;
      const int status = sweepSlabInto(work, slabIndex, work.writerCounters.get(), append, failedLevel);
      guard.lock();
      if (status != 0) {
        noteFailure(work, status, failedLevel);
        continue;
      }
      for (int32_t group = 0; group < work.groupCount; ++group) work.writtenSlabs[size_t(group)] += 1;
      work.writtenEvents += 1;
      work.written.notify_all();
      continue;
    }
    const int64_t eventsSeen = work.writtenEvents;
    guard.unlock();
    const bool wrote = writeReady(work);
    guard.lock();
    // Nothing to write here: wait for a group another thread holds, unless it is done already.
    if (!wrote) work.written.wait(guard, [&] { return work.writtenEvents != eventsSeen; });
  }
}

// After a failed write the files hold different lengths: the threads stopped wherever they were
// when the first failure in time was noted. One thread fails at the first failing write in its
// own order (cell after cell, in each cell the levels in order), so the sweep is walked again on
// the calling thread in that order from the first slab some file lacks: each level's vertices
// that its file holds already are passed over, the others appended as one thread appends them,
// and a level whose write failed fails again at the vertex whose record made the failing write.
// The first failure met is the run's. Returns it, with failedLevel set; or the interrupt.
static int replayInOrder(SweepWork& work, int32_t& failedLevel) {
  int64_t firstSlab = work.slabCount;
  for (int32_t group = 0; group < work.groupCount; ++group)
    if (work.writtenSlabs[size_t(group)] < firstSlab) firstSlab = work.writtenSlabs[size_t(group)];
  for (int32_t levelIndex = 0; levelIndex < work.levelCount; ++levelIndex) {
    RecordPlace place;
    if (NextRecordPlace(*work.units, levelIndex + 1, place) != 0) return work.failureStatus;
    // A failed write counted the record that made it: that vertex fails again; any other level
    // takes its next vertex.
    const int64_t held = place.recordsBegun - work.recordsBefore[levelIndex];
    work.replayNext[levelIndex] = work.levelFailure[levelIndex] != 0 ? held : held + 1;
  }
  if (firstSlab >= work.slabCount) return work.failureStatus;
  const int64_t firstGranule = work.slabGranule[size_t(firstSlab)];
  const int64_t* firstNumbers = firstNumbersOf(work, firstGranule);
  int64_t* counters = work.writerCounters.get();
  for (int32_t levelIndex = 0; levelIndex < work.levelCount; ++levelIndex)
    counters[levelIndex] = firstNumbers[levelIndex];
  LevelList replayLevels = *work.levels;
  replayLevels.vertexCounters = counters;
  auto append = [&work](int32_t levelNumber, int64_t vertexNumber, float x, float y, float z) {
    const size_t levelIndex = size_t(levelNumber - 1);
    if (vertexNumber < work.replayNext[levelIndex]) return 0;
    if (work.levelFailure[levelIndex] != 0) return work.levelFailure[levelIndex];
    return AppendVertex(*work.units, levelNumber, vertexNumber, x, y, z);
  };
  int32_t replayLevel = 0;
  const int status = SweepRows(*work.grid, *work.table, *work.edges, replayLevels,
                               granuleRowStart(work, firstGranule), work.rowCount, append,
                               replayLevel);
  if (status == 0) return work.failureStatus;   // every failing record lies in the grid
  failedLevel = replayLevel;
  return status;
}

// The granules of a parallel sweep, or 0 when one thread is the better choice: few cells, too few
// rows, or more levels than the count table holds for two granules.
static int64_t granuleCountFor(const ScalarGrid& grid, const LevelList& levels,
                               const ParallelPlan& plan) {
  const int64_t rowCount = CellRowCount(grid);
  if (plan.threadCount < 2 || levels.count <= 0 || rowCount < 2) return 0;
  if (rowCount * (int64_t(grid.nz) - 1) < plan.minimumParallelCells) return 0;
  int64_t granuleCount = rowCount < kMostGranules ? rowCount : kMostGranules;
  const int64_t fitting = int64_t(plan.countTableBytes / (sizeof(int64_t) * uint64_t(levels.count))) - 1;
  if (granuleCount > fitting) granuleCount = fitting;
  return granuleCount >= 2 ? granuleCount : 0;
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
static void beforeWriting(const SweepStart* start, const int64_t* countersAfter) {
  if (start != nullptr && start->beforeWriting != nullptr)
    start->beforeWriting(start->context, countersAfter);
}

static int sweepInTurn(Units& units, const ScalarGrid& grid, const CaseTable& table,
                       const EdgeEnds& edges, LevelList& levels, int32_t& failedLevel,
                       const SweepStart* start) {
  beforeWriting(start, nullptr);
  MeshVertexSink append{&units};
  return CellSweep(grid, table, edges, levels, append, failedLevel);
}

int SweepIntoMeshFiles(Units& units, const ScalarGrid& grid, const CaseTable& table,
                       const EdgeEnds& edges, LevelList& levels, const ParallelPlan& plan,
                       int32_t& failedLevel, const SweepStart* start) {
  // The one decision: the parallel passes, or one thread. It is taken before anything is written
  // and never taken back.
  const int64_t granuleCount = granuleCountFor(grid, levels, plan);
  if (granuleCount == 0 || !unitsTakeRecordRuns(units, levels.count))
    return sweepInTurn(units, grid, table, edges, levels, failedLevel, start);
  SweepWork work;
  work.units = &units;
  work.grid = &grid;
  work.table = &table;
  work.edges = &edges;
  work.levels = &levels;
  work.levelCount = levels.count;
  work.rowCount = CellRowCount(grid);
  work.granuleCount = granuleCount;
  work.threadCount = plan.threadCount;
  work.slabsPerThread = plan.slabsPerThread > 0 ? plan.slabsPerThread : 1;
  work.budgetBytes = plan.stageBudgetBytes;
  work.groupCount = levels.count < plan.threadCount ? levels.count : plan.threadCount;
  if (!prepareWork(work)) return sweepInTurn(units, grid, table, edges, levels, failedLevel, start);

  // Counting: each granule's vertices per level, into the row after its own. It writes nothing.
  if (int status = RunOrderedTasks(
          work.counting, 0, [](int64_t) { return uint64_t(0); },
          [&work](int64_t granule, int) {
            return CountRowVertices(*work.grid, *work.table, *work.edges, *work.levels,
                                    granuleRowStart(work, granule),
                                    granuleRowStart(work, granule + 1),
                                    work.firstNumbers.get() + (granule + 1) * work.levelCount);
          },
          [](int64_t, int countStatus) {
            return countStatus != 0 ? TakeFailure(countStatus) : kTakeContinue;
          });
      status != 0)
    return status;

  // Summing: the first vertex numbers, and the slabs.
  sumCounts(work);
  planSlabs(work);
  work.rendering.taskCount = work.slabCount;
  // The last memory of the passes; without it nothing has been written yet.
  if (!planRing(work)) return sweepInTurn(units, grid, table, edges, levels, failedLevel, start);

  for (int32_t levelIndex = 0; levelIndex < levels.count; ++levelIndex) {
    RecordPlace place;
    (void)NextRecordPlace(units, levelIndex + 1, place);   // each unit takes runs, as checked
    work.recordsBefore[levelIndex] = place.recordsBegun;
  }

  // Rendering and writing: from here on a failure is the run's.
  beforeWriting(start, firstNumbersOf(work, work.granuleCount));
  const int status = RunOrderedTasks(
      work.rendering, work.ringBytes,
      [&work](int64_t slabIndex) { return work.ringCost[size_t(slabIndex)]; },
      [&work](int64_t slabIndex, int workerIndex) {
        return renderThenWrite(work, slabIndex, workerIndex);
      },
      [&work](int64_t slabIndex, int) { return takeSlab(work, slabIndex); },
      [&work](int) { return writeReady(work); });
  if (status != 0) {
    failedLevel = work.failedLevel;
    if (work.failedLevel == 0) return status;   // an interrupt came first
    return replayInOrder(work, failedLevel);
  }
  const int64_t* lastNumbers = firstNumbersOf(work, work.granuleCount);
  for (int32_t levelIndex = 0; levelIndex < levels.count; ++levelIndex)
    levels.vertexCounters[levelIndex] = lastNumbers[levelIndex];
  return 0;
}

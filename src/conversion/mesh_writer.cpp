// The mesh files: the header and section keywords as free-form records, the vertex and triangle
// records in their fixed columns, one unit per level numbered as the level.
#include "conversion/mesh_writer.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "conversion/ordered_tasks.h"
#include "platform/platform.h"
#include "textio/error_numbers.h"
#include "textio/field_records.h"
#include "textio/units.h"

namespace {

constexpr char kHeaderRecord[] = "MESH    dimension = 3 ElemType Triangular Nnode = 3";
constexpr char kCoordinatesRecord[] = "Coordinates";
constexpr char kEndCoordinatesRecord[] = "end coordinates";
constexpr char kElementsRecord[] = "Elements";
constexpr char kEndElementsRecord[] = "end elements";
constexpr int64_t kTrianglesBetweenPolls = 4096;   // a power of two

}  // namespace

// The header record and "Coordinates" of a mesh file just connected.
[[nodiscard]] static int writeOpening(Units& units, int32_t levelNumber) {
  if (int status = WriteTextRecord(units, levelNumber, kHeaderRecord, sizeof kHeaderRecord - 1);
      status != 0)
    return status;
  return WriteTextRecord(units, levelNumber, kCoordinatesRecord, sizeof kCoordinatesRecord - 1);
}

int OpenMeshFile(Units& units, int32_t levelNumber, const char (&name)[kNameCharacters],
                 platform::File& retired) {
  if (int status = OpenUnit(units, levelNumber, name, kNameCharacters, OpenStatus::Replace, retired);
      status != 0)
    return status;
  return writeOpening(units, levelNumber);
}

int OpenClaimedMeshFile(Units& units, int32_t levelNumber, const char (&name)[kNameCharacters],
                        NameClaim& claim, platform::File& retired) {
  if (int status = OpenClaimedUnit(units, levelNumber, name, kNameCharacters, claim, retired);
      status != 0)
    return status;
  return writeOpening(units, levelNumber);
}

int OpenMeshFile(Units& units, int32_t levelNumber, const char (&name)[kNameCharacters]) {
  platform::File retired = platform::kNoFile;
  int status = OpenMeshFile(units, levelNumber, name, retired);
  if (retired != platform::kNoFile) platform::CloseRemoved(retired);
  return status;
}

uint64_t MeshFileBytes(int64_t vertexCount) {
  // Every record ends in CR LF; the elements section has an empty record before it.
  constexpr uint64_t kTextRecordBytes = sizeof kHeaderRecord + 1 + sizeof kCoordinatesRecord + 1 +
                                        sizeof kEndCoordinatesRecord + 1 + 2 +
                                        sizeof kElementsRecord + 1 + sizeof kEndElementsRecord + 1;
  const uint64_t vertices = vertexCount > 0 ? uint64_t(vertexCount) : 0;
  return kTextRecordBytes + vertices * uint64_t(kVertexRecordColumns + 2) +
         vertices / 3 * uint64_t(kTriangleRecordColumns + 2);
}

int AppendVertex(Units& units, int32_t levelNumber, int64_t vertexNumber, float x, float y,
                 float z) {
  return WriteVertexRecord(units, levelNumber, vertexNumber, x, y, z);
}

// The triangle records one by one, as the unit takes them.
[[nodiscard]] static int writeTrianglesInTurn(Units& units, int32_t levelNumber,
                                              int64_t triangleCount) {
  for (int64_t triangle = 1; triangle <= triangleCount; ++triangle) {
    // A long elements section stops between its records when the run is interrupted.
    if ((triangle & (kTrianglesBetweenPolls - 1)) == 0 && platform::InterruptRequested())
      return errors::kInterrupted;
    if (int status = WriteTriangleRecord(units, levelNumber, triangle, 3 * triangle - 2,
                                         3 * triangle - 1, 3 * triangle);
        status != 0)
      return status;
  }
  return 0;
}

namespace {

constexpr int64_t kTriangleRecordBytes = kTriangleRecordColumns + 2;   // with its CR LF

// Chunks of triangle records rendered by workers into slots, taken in order by the unit.
struct TriangleWork {
  int64_t triangleCount = 0;
  int64_t chunkTriangles = 0;
  int64_t slotCount = 0;
  std::unique_ptr<unsigned char[]> slots;
};

}  // namespace

static int64_t chunkFirst(const TriangleWork& work, int64_t chunkIndex) {
  return chunkIndex * work.chunkTriangles + 1;
}

static int64_t chunkSize(const TriangleWork& work, int64_t chunkIndex) {
  const int64_t left = work.triangleCount - chunkIndex * work.chunkTriangles;
  return left < work.chunkTriangles ? left : work.chunkTriangles;
}

static unsigned char* chunkSlot(const TriangleWork& work, int64_t chunkIndex) {
  return work.slots.get() + (chunkIndex % work.slotCount) * work.chunkTriangles * kTriangleRecordBytes;
}

// Adds addend (1 to 9) to the positive number that the six columns at field show right-aligned,
// as RenderTriangleRecord shows the sum: a carry into a blank column is a new digit, a carry past
// the sixth column (a million or more) makes the six asterisks, which stay.
static inline void addToNumberField(unsigned char* field, int addend) {
  if (field[5] == '*') return;
  int carry = addend;
  for (int column = 5; carry != 0; --column) {
    if (column < 0) {
      std::memset(field, '*', 6);
      return;
    }
    const int digit = (field[column] == ' ' ? 0 : field[column] - '0') + carry;
    field[column] = static_cast<unsigned char>('0' + digit % 10);
    carry = digit / 10;
  }
}

// The records of triangles first to first + count - 1 with their line ends, as RenderTriangleRecord
// renders each: the first one rendered, every other one the one before with its triangle number
// one up and its vertex numbers three up.
static void renderTriangleRun(unsigned char* at, int64_t first, int64_t count) {
  if (count <= 0) return;
  RenderTriangleRecord(at, first, 3 * first - 2, 3 * first - 1, 3 * first);
  at[kTriangleRecordColumns] = '\r';
  at[kTriangleRecordColumns + 1] = '\n';
  for (int64_t index = 1; index < count; ++index) {
    unsigned char* next = at + kTriangleRecordBytes;
    std::memcpy(next, at, size_t(kTriangleRecordBytes));
    addToNumberField(next + 1, 1);
    addToNumberField(next + 8, 3);
    addToNumberField(next + 15, 3);
    addToNumberField(next + 22, 3);
    at = next;
  }
}

static void renderChunk(const TriangleWork& work, int64_t chunkIndex) {
  renderTriangleRun(chunkSlot(work, chunkIndex), chunkFirst(work, chunkIndex),
                    chunkSize(work, chunkIndex));
}

// The triangle records, rendered on the plan's threads when there are many. Everything the stage
// needs is made before its first record, so that a stage begun never starts over.
[[nodiscard]] static int writeTriangles(Units& units, int32_t levelNumber, int64_t triangleCount,
                                        const ParallelPlan& plan) {
  RecordPlace place;
  if (plan.threadCount < 2 || triangleCount < plan.minimumParallelTriangles ||
      NextRecordPlace(units, levelNumber, place) != 0)
    return writeTrianglesInTurn(units, levelNumber, triangleCount);
  TriangleWork work;
  work.triangleCount = triangleCount;
  work.chunkTriangles = plan.triangleChunk > 0 ? plan.triangleChunk : 1;
  const int64_t chunkCount = (triangleCount + work.chunkTriangles - 1) / work.chunkTriangles;
  const uint64_t slotBytes = uint64_t(work.chunkTriangles * kTriangleRecordBytes);
  int64_t slotCount = int64_t(plan.stageBudgetBytes / slotBytes);
  if (slotCount > 2 * int64_t(plan.threadCount)) slotCount = 2 * int64_t(plan.threadCount);
  if (slotCount > chunkCount) slotCount = chunkCount;
  if (slotCount < 1) slotCount = 1;
  work.slotCount = slotCount;
  work.slots.reset(new (std::nothrow) unsigned char[size_t(slotCount) * size_t(slotBytes)]);
  TaskBoard board;
  if (work.slots == nullptr || !PrepareTasks(board, chunkCount, plan.threadCount))
    return writeTrianglesInTurn(units, levelNumber, triangleCount);
  // One unit per chunk: slotCount chunks in flight, so a slot is never one still held.
  return RunOrderedTasks(
      board, uint64_t(slotCount), [](int64_t) { return uint64_t(1); },
      [&work](int64_t chunkIndex, int) {
        renderChunk(work, chunkIndex);
        return 0;
      },
      [&](int64_t chunkIndex, int) {
        // A long elements section stops between its chunks when the run is interrupted.
        if (platform::InterruptRequested()) return TakeFailure(errors::kInterrupted);
        // The records go in as one run: the unit writes out exactly where it fills, as it does
        // for one record at a time, so the write calls are the same.
        if (int status = AppendRecords(units, levelNumber, chunkSlot(work, chunkIndex),
                                       chunkSize(work, chunkIndex), kTriangleRecordBytes);
            status != 0)
          return TakeFailure(status);
        return kTakeContinue;
      });
}

// What comes after the vertex records, up to the close: the end of the coordinates section and
// the elements section, its triangle records written by writeTriangleRecords(triangleCount).
template <typename WriteTriangleRecords>
[[nodiscard]] static int writeEnding(Units& units, int32_t levelNumber, int64_t vertexCount,
                                     WriteTriangleRecords&& writeTriangleRecords) {
  if (int status = WriteTextRecord(units, levelNumber, kEndCoordinatesRecord,
                                   sizeof kEndCoordinatesRecord - 1);
      status != 0)
    return status;
  if (int status = WriteEmptyRecord(units, levelNumber); status != 0) return status;
  if (int status = WriteTextRecord(units, levelNumber, kElementsRecord, sizeof kElementsRecord - 1);
      status != 0)
    return status;
  // Triangles come from the count alone: triangle t joins vertices 3t - 2, 3t - 1 and 3t, and
  // a last one or two vertices that make no whole triangle are left out.
  if (int status = writeTriangleRecords(vertexCount / 3); status != 0) return status;
  return WriteTextRecord(units, levelNumber, kEndElementsRecord, sizeof kEndElementsRecord - 1);
}

int FinishMeshFile(Units& units, int32_t levelNumber, int64_t vertexCount,
                   const ParallelPlan& plan) {
  if (int status = writeEnding(units, levelNumber, vertexCount,
                               [&](int64_t triangleCount) {
                                 return writeTriangles(units, levelNumber, triangleCount, plan);
                               });
      status != 0)
    return status;
  return CloseUnit(units, levelNumber);
}

namespace {

// The files' endings side by side: a task per level, taken (closed) in level order. A failure
// in level k cuts short only the levels above k: one thread would have written every level
// below k whole before it came to k, so those go on to their end or to their own failure, and
// the lowest failing level is the one reported. A task cut short reports kCutShort, never a
// failure of its own.
constexpr int kCutShort = -1;

struct EndingsWork {
  Units* units = nullptr;
  const int64_t* vertexCounts = nullptr;
  // Per thread, the triangle records of one run between polls, rendered before they go in.
  std::unique_ptr<unsigned char[]> runs;
  // The lowest level whose writing failed (0: none yet): the levels above it stop at their
  // next run. It only goes down, under lock; the workers read it without.
  std::atomic<int32_t> lowestFailed{0};
  std::mutex lock;
  int failureStatus = 0;
  int32_t failureLevel = 0;          // the lowest level whose writing failed
};

// Whether a failure in a lower level than levelNumber ends levelNumber's writing.
static bool cutShort(const EndingsWork& work, int32_t levelNumber) {
  const int32_t lowest = work.lowestFailed.load(std::memory_order_relaxed);
  return lowest != 0 && lowest < levelNumber;
}

constexpr size_t kRunBytes = size_t(kTrianglesBetweenPolls) * size_t(kTriangleRecordBytes);

}  // namespace

// The level's triangle records in runs rendered into run, each appended as a whole: the unit
// writes every buffer where it fills, as for records written one by one. Returns 0, kCutShort,
// the interrupt or the failed write's error number.
[[nodiscard]] static int writeTriangleRuns(EndingsWork& work, int32_t levelNumber,
                                           int64_t triangleCount, unsigned char* run) {
  for (int64_t first = 1; first <= triangleCount; first += kTrianglesBetweenPolls) {
    if (cutShort(work, levelNumber)) return kCutShort;
    if (first > 1 && platform::InterruptRequested()) return errors::kInterrupted;
    const int64_t left = triangleCount - first + 1;
    const int64_t count = left < kTrianglesBetweenPolls ? left : kTrianglesBetweenPolls;
    renderTriangleRun(run, first, count);
    if (int status = AppendRecords(*work.units, levelNumber, run, count, kTriangleRecordBytes);
        status != 0)
      return status;
  }
  return 0;
}

// One level's ending on a worker. Returns 0, kCutShort, the interrupt, or the failed write's
// error number, noted for the levels above to stop at.
static int writeLevelEnding(EndingsWork& work, int32_t levelNumber, int workerIndex) {
  if (cutShort(work, levelNumber)) return kCutShort;
  if (platform::InterruptRequested()) return errors::kInterrupted;
  unsigned char* run = work.runs.get() + size_t(workerIndex) * kRunBytes;
  const int status = writeEnding(*work.units, levelNumber, work.vertexCounts[levelNumber - 1],
                                 [&](int64_t triangleCount) {
                                   return writeTriangleRuns(work, levelNumber, triangleCount, run);
                                 });
  if (status != 0 && status != kCutShort && status != errors::kInterrupted) {
    std::lock_guard<std::mutex> guard(work.lock);
    if (work.failureLevel == 0 || levelNumber < work.failureLevel) {
      work.failureLevel = levelNumber;
      work.failureStatus = status;
      work.lowestFailed.store(levelNumber, std::memory_order_relaxed);
    }
  }
  return status;
}

// The endings one level after another, as one thread writes them.
[[nodiscard]] static int finishInTurn(Units& units, int32_t levelCount, const int64_t* vertexCounts,
                                      const ParallelPlan& plan, int32_t& failedLevel) {
  for (int32_t levelNumber = 1; levelNumber <= levelCount; ++levelNumber) {
    if (platform::InterruptRequested()) return errors::kInterrupted;
    if (int status = FinishMeshFile(units, levelNumber, vertexCounts[levelNumber - 1], plan);
        status != 0) {
      failedLevel = status == errors::kInterrupted ? 0 : levelNumber;
      return status;
    }
  }
  return 0;
}

int FinishMeshFiles(Units& units, int32_t levelCount, const int64_t* vertexCounts,
                    const ParallelPlan& plan, int32_t& failedLevel) {
  failedLevel = 0;
  int64_t triangleCount = 0;
  bool takeRuns = true;
  for (int32_t levelNumber = 1; levelNumber <= levelCount; ++levelNumber) {
    triangleCount += vertexCounts[levelNumber - 1] / 3;
    RecordPlace place;
    takeRuns = takeRuns && NextRecordPlace(units, levelNumber, place) == 0;
  }
  if (plan.threadCount < 2 || levelCount < 2 || triangleCount < plan.minimumParallelTriangles ||
      !takeRuns)
    return finishInTurn(units, levelCount, vertexCounts, plan, failedLevel);
  const int threadCount = plan.threadCount < levelCount ? plan.threadCount : int(levelCount);
  EndingsWork work;
  work.units = &units;
  work.vertexCounts = vertexCounts;
  work.runs.reset(new (std::nothrow) unsigned char[size_t(threadCount) * kRunBytes]);
  TaskBoard board;
  if (work.runs == nullptr || !PrepareTasks(board, levelCount, threadCount))
    return finishInTurn(units, levelCount, vertexCounts, plan, failedLevel);
  // Every level may be in flight at once: a task holds nothing but its file.
  return RunOrderedTasks(
      board, uint64_t(levelCount), [](int64_t) { return uint64_t(1); },
      [&work](int64_t levelIndex, int workerIndex) {
        return writeLevelEnding(work, int32_t(levelIndex + 1), workerIndex);
      },
      [&](int64_t levelIndex, int status) {
        const int32_t levelNumber = int32_t(levelIndex + 1);
        if (status == kCutShort) {
          // Only a lower level's failure cuts a level short, and that level is taken first:
          // this is a guard, never reached in a run.
          std::lock_guard<std::mutex> guard(work.lock);
          failedLevel = work.failureLevel;
          return TakeFailure(work.failureStatus);
        }
        if (status == 0) status = CloseUnit(units, levelNumber);
        if (status == 0) return kTakeContinue;
        failedLevel = status == errors::kInterrupted ? 0 : levelNumber;
        return TakeFailure(status);
      });
}

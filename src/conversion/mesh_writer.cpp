// The mesh files: the header and section keywords as free-form records, the vertex and triangle
// records in their fixed columns, one unit per level numbered as the level.
#include "conversion/mesh_writer.h"

#include <memory>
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

static void renderChunk(const TriangleWork& work, int64_t chunkIndex) {
  unsigned char* at = chunkSlot(work, chunkIndex);
  const int64_t first = chunkFirst(work, chunkIndex);
  for (int64_t triangle = first; triangle < first + chunkSize(work, chunkIndex); ++triangle) {
    RenderTriangleRecord(at, triangle, 3 * triangle - 2, 3 * triangle - 1, 3 * triangle);
    at[kTriangleRecordColumns] = '\r';
    at[kTriangleRecordColumns + 1] = '\n';
    at += kTriangleRecordBytes;
  }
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

int FinishMeshFile(Units& units, int32_t levelNumber, int64_t vertexCount,
                   const ParallelPlan& plan) {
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
  int64_t triangleCount = vertexCount / 3;
  if (int status = writeTriangles(units, levelNumber, triangleCount, plan); status != 0)
    return status;
  if (int status = WriteTextRecord(units, levelNumber, kEndElementsRecord, sizeof kEndElementsRecord - 1);
      status != 0)
    return status;
  return CloseUnit(units, levelNumber);
}

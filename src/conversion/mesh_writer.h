// The mesh files: one per level on unit s, opened with its two opening records, fed one vertex
// record per vertex during the sweep, then completed with its elements section and closed.
#pragma once

#include <cstdint>

#include "conversion/parallel_plan.h"
#include "textio/free_form_reader.h"
#include "textio/units.h"

// What one open mesh file holds in memory: its unit with the write buffer, and a margin.
constexpr uint64_t kMeshFileBytes = kWriteBufferBytes + 1024;

// Connects unit levelNumber to name with status "replace" and writes the header record and
// "Coordinates". The old file, when deleted but still open, comes back in retired for the caller
// to close (OpenUnit); without retired it is closed here. Returns 0 or an error number.
[[nodiscard]] int OpenMeshFile(Units& units, int32_t levelNumber, const char (&name)[kNameCharacters],
                               platform::File& retired);
[[nodiscard]] int OpenMeshFile(Units& units, int32_t levelNumber, const char (&name)[kNameCharacters]);
// OpenMeshFile on a name claimed with ClaimUnitName: the claim is used up either way.
[[nodiscard]] int OpenClaimedMeshFile(Units& units, int32_t levelNumber,
                                      const char (&name)[kNameCharacters], NameClaim& claim,
                                      platform::File& retired);

// The length in bytes of a whole mesh file of vertexCount vertices.
uint64_t MeshFileBytes(int64_t vertexCount);

// One vertex record to the level's file. Returns 0 or an error number.
[[nodiscard]] int AppendVertex(Units& units, int32_t levelNumber, int64_t vertexNumber, float x,
                               float y, float z);

// The vertex sink of the sweep: each vertex appended to its level's file.
struct MeshVertexSink {
  Units* units = nullptr;
  int operator()(int32_t levelNumber, int64_t vertexNumber, float x, float y, float z) const {
    return AppendVertex(*units, levelNumber, vertexNumber, x, y, z);
  }
};

// Writes the end of the coordinates section and the elements section for vertexCount vertices,
// then closes the unit; many triangle records are rendered on the plan's threads, with the same
// write calls. Returns 0 or an error number.
[[nodiscard]] int FinishMeshFile(Units& units, int32_t levelNumber, int64_t vertexCount,
                                 const ParallelPlan& plan);
// FinishMeshFile for levels 1 to levelCount in level order, level s with vertexCounts[s - 1]
// vertices, stopping before a level at an interrupt request. With several threads and levels the
// files' endings are written side by side, each file by one thread at a time with the same write
// calls as FinishMeshFile's, and closed in level order. Returns 0, or the error number with
// failedLevel set to the level that failed, the first in level order (0 for an interrupt).
[[nodiscard]] int FinishMeshFiles(Units& units, int32_t levelCount, const int64_t* vertexCounts,
                                  const ParallelPlan& plan, int32_t& failedLevel);

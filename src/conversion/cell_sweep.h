// The cell sweep: every cell classified against every level, one vertex interpolated on each cut
// edge that the case table lists, streamed at once to the level's sink.
#pragma once

#include <cstdint>

#include "conversion/field_grid.h"
#include "conversion/input_tables.h"

// The eight corners of one cell, indexed by corner number - 1.
struct CellSample {
  float x[8], y[8], z[8], f[8];
};

// Takes one vertex of a level; returns 0 or an error number.
using VertexSink = int (*)(void* context, int32_t levelNumber, int64_t vertexNumber, float x,
                           float y, float z);

// The row (1 to 256) of the case table for the cell at level value.
int32_t CaseIndex(const CellSample& sample, float level);
// The vertex on the edge from corner u to corner v (1 to 8) at level value.
void InterpolateEdge(const CellSample& sample, float level, int u, int v, float& x, float& y,
                     float& z);

// Sweeps every cell: sets each level's counter to 1 and advances it once per vertex handed to
// sink. Returns 0, or the sink's error number with failedLevel set to its level.
[[nodiscard]] int CellSweep(const ScalarGrid& grid, const CaseTable& table, const EdgeEnds& edges,
                            LevelList& levels, VertexSink sink, void* context,
                            int32_t& failedLevel);

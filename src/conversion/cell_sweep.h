// The cell sweep: every cell classified against every level, one vertex interpolated on each cut
// edge that the case table lists, streamed at once to the level's sink. It runs over the whole
// grid or over a slab of rows of cells, so that slabs can be swept apart and joined in order.
#pragma once

#include <cstdint>
#include <type_traits>

#include "conversion/field_grid.h"
#include "conversion/input_tables.h"

// The eight corners of one cell, indexed by corner number - 1.
struct CellSample {
  float x[8], y[8], z[8], f[8];
};

// Takes one vertex of a level: sink(levelNumber, vertexNumber, x, y, z) returns 0 or an error
// number. It refers to any callable of that form, which must outlive the sweep it is given to.
class VertexSink {
 public:
  template <typename Callable,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<Callable>, VertexSink>>>
  VertexSink(Callable& callable)   // NOLINT: a sink is made from its callable where it is passed
      : callable_(&callable), call_(&callOn<Callable>) {}

  int operator()(int32_t levelNumber, int64_t vertexNumber, float x, float y, float z) const {
    return call_(callable_, levelNumber, vertexNumber, x, y, z);
  }

 private:
  template <typename Callable>
  static int callOn(void* callable, int32_t levelNumber, int64_t vertexNumber, float x, float y,
                    float z) {
    return (*static_cast<Callable*>(callable))(levelNumber, vertexNumber, x, y, z);
  }

  void* callable_;
  int (*call_)(void* callable, int32_t levelNumber, int64_t vertexNumber, float x, float y,
               float z);
};

// The row (1 to 256) of the case table for the cell at level value.
int32_t CaseIndex(const CellSample& sample, float level);
// The vertex on the edge from corner u to corner v (1 to 8) at level value.
void InterpolateEdge(const CellSample& sample, float level, int u, int v, float& x, float& y,
                     float& z);

// Sweeps every cell: sets each level's counter to 1 and advances it once per vertex handed to
// sink. Returns 0, or the sink's error number with failedLevel set to its level number, or the
// interrupt error number (failedLevel 0) at the first row of cells begun after an interrupt
// request.
[[nodiscard]] int CellSweep(const ScalarGrid& grid, const CaseTable& table, const EdgeEnds& edges,
                            LevelList& levels, VertexSink sink, int32_t& failedLevel);

// A slab [r0, r1) counts rows of cells: cell row r, counted from 0, holds the cells whose lowest
// corner has point indices (i, j, k) (0-based) for every k, with r = i·(ny - 1) + j; the rows of
// layer i (the cells between first-axis points i and i + 1) are [i·(ny - 1), (i + 1)·(ny - 1)).
// The whole grid is [0, (nx - 1)·(ny - 1)); a range reaching outside it is cut to it, and an
// empty one sweeps nothing. Slabs swept one after another over a partition of the whole grid hand
// over exactly the vertices of CellSweep, in its order.

// The rows of cells of the grid, 0 when it has no cell.
int64_t CellRowCount(const ScalarGrid& grid);

// Sweeps the cells of slab [r0, r1) as CellSweep does, numbering each level's vertices on from its
// counter as it stands and advancing it once per vertex handed to sink. Returns 0, or the sink's
// error number with failedLevel set to its level number and that vertex left uncounted, or the
// interrupt error number (failedLevel 0) as CellSweep gives it.
[[nodiscard]] int SweepRows(const ScalarGrid& grid, const CaseTable& table, const EdgeEnds& edges,
                            LevelList& levels, int64_t r0, int64_t r1, VertexSink sink,
                            int32_t& failedLevel);
// Adds to vertexCounts[levelIndex], for each of the levels.count levels, the number of vertices
// SweepRows hands over for that level on slab [r0, r1); emits nothing, leaves the counters alone.
// Returns 0, or the interrupt error number at the first row of cells begun after an interrupt
// request, the counts then partial.
int CountRowVertices(const ScalarGrid& grid, const CaseTable& table, const EdgeEnds& edges,
                     const LevelList& levels, int64_t r0, int64_t r1, int64_t* vertexCounts);
// CountRowVertices over the rows of first-axis cell layers [i0, i1): layer i is the cells between
// points i and i + 1 (0-based).
int CountSlabVertices(const ScalarGrid& grid, const CaseTable& table, const EdgeEnds& edges,
                      const LevelList& levels, int64_t i0, int64_t i1, int64_t* vertexCounts);

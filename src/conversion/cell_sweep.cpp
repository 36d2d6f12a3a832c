// The cell sweep: the cells of a slab in base-point order, a block of a row classified at once,
// each cell some level may cut gathered once and one interpolated vertex per listed edge handed
// straight to the sink.
#include "conversion/cell_sweep.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/platform.h"
#include "textio/error_numbers.h"

static_assert(std::numeric_limits<long double>::digits == 64,
              "the interpolation needs long double with a 64-bit significand");

int32_t CaseIndex(const CellSample& sample, float level) {
  int32_t mask = 0;
  for (int corner = 0; corner < 8; ++corner)
    mask |= int32_t(sample.f[corner] < level) << corner;   // equal to the level is not below
  return mask + 1;
}

void InterpolateEdge(const CellSample& sample, float level, int u, int v, float& x, float& y,
                     float& z) {
  // Every step in the extended format, rounded once per coordinate when it is stored. The
  // reciprocal is formed once and multiplied in last; a zero d gives an infinity or a NaN
  // (traps stay masked), which is written like any other vertex.
  const int first = u - 1, second = v - 1;
  long double t = static_cast<long double>(level) - sample.f[first];
  long double d = static_cast<long double>(sample.f[second]) - sample.f[first];
  long double r = 1.0L / d;
  long double xu = sample.x[first], yu = sample.y[first], zu = sample.z[first];
  x = static_cast<float>(xu + ((sample.x[second] - xu) * t) * r);
  y = static_cast<float>(yu + ((sample.y[second] - yu) * t) * r);
  z = static_cast<float>(zu + ((sample.z[second] - zu) * t) * r);
}

namespace {

// A table row walked once to its first 0: its edges, each as its two corner numbers.
struct RowEdges {
  int32_t count = 0;
  int8_t first[kCaseEntries] = {};
  int8_t second[kCaseEntries] = {};
};

// Most cells lie wholly above or below a level: a cell whose lowest corner is not below it is
// case 1, one whose highest corner is below it case 256, and the extremes settle those when the
// table's row for that case is empty.
struct PassRule {
  bool noneBelowIsEmpty = false;
  bool allBelowIsEmpty = false;
  // False only where the cell is case 1 or 256 for value and that row lists no edge.
  bool mayCut(float cellLow, float cellHigh, float value) const {
    return (!noneBelowIsEmpty || cellLow < value) & (!allBelowIsEmpty || !(cellHigh < value));
  }
};

// What the sweep of a slab takes from the tables, worked out once per call.
struct SweepPlan {
  RowEdges rows[kCaseRows];
  PassRule rule;
};

// Cells are classified a block of one row at a time: the extremes come from straight loops over
// k that the compiler turns into vector code, and only the cells some level may cut are visited.
constexpr int64_t kBlockCells = 512;

// The classes of the cells of one block, and the column extremes they are formed from. The order
// is for speed: the column arrays lie whole or half pages above the cell arrays, so that no store
// of a cell extreme matches the page offset of a column load still to come, which the processor
// would take for a dependence and stall on.
struct BlockClasses {
  // 1 where some level may cut the cell, 0 where every level passes it by; zero up to the next
  // whole word of eight cells, so that the visit can test eight cells at once.
  alignas(16) unsigned char someLevelMayCut[kBlockCells];
  float cellLow[kBlockCells], cellHigh[kBlockCells];
  float columnLow[kBlockCells + 1], columnHigh[kBlockCells + 1];
};

}  // namespace

// The loader has made sure every row holds a 0 with only edges 1 to 12 before it; the bound at
// the row's end keeps the walk inside the row whatever the table holds.
static void planSweep(const CaseTable& table, const EdgeEnds& edges, SweepPlan& plan) {
  for (int rowIndex = 0; rowIndex < kCaseRows; ++rowIndex) {
    RowEdges& walked = plan.rows[rowIndex];
    for (int entry = 0; entry < kCaseEntries; ++entry) {
      int32_t edge = table.entries[rowIndex][entry];
      if (edge == 0) break;
      walked.first[walked.count] = int8_t(edges.corners[edge - 1][0]);
      walked.second[walked.count] = int8_t(edges.corners[edge - 1][1]);
      ++walked.count;
    }
  }
  plan.rule.noneBelowIsEmpty = plan.rows[0].count == 0;
  plan.rule.allBelowIsEmpty = plan.rows[kCaseRows - 1].count == 0;
}

// Classifies the cellCount cells of a block whose first base point (i, j, k) is at low and whose
// point (i + 1, j, k) is at high.
static inline void classifyBlock(const float* low, const float* high, int64_t nz,
                                 int64_t cellCount, const float* levelValues, int32_t levelCount,
                                 PassRule rule, BlockClasses& block) {
  // A column is the four points of one k: corners 5, 8, 1, 4 of the cell starting there and
  // 6, 7, 2, 3 of the one before. A NaN is below no level, so a column holding one gets extremes
  // that let no level pass it by: its cells are classified corner by corner.
  for (int64_t k = 0; k <= cellCount; ++k) {
    const float atIJ = low[k], atIJNext = low[k + nz];
    const float atINextJ = high[k], atINextJNext = high[k + nz];
    const float lowAtI = atIJ < atIJNext ? atIJ : atIJNext;
    const float lowAtINext = atINextJ < atINextJNext ? atINextJ : atINextJNext;
    const float highAtI = atIJ > atIJNext ? atIJ : atIJNext;
    const float highAtINext = atINextJ > atINextJNext ? atINextJ : atINextJNext;
    const bool unordered = (atIJ != atIJ) | (atIJNext != atIJNext) | (atINextJ != atINextJ) |
                           (atINextJNext != atINextJNext);
    const float lowest = lowAtI < lowAtINext ? lowAtI : lowAtINext;
    const float highest = highAtI > highAtINext ? highAtI : highAtINext;
    block.columnLow[k] = unordered ? -INFINITY : lowest;
    block.columnHigh[k] = unordered ? INFINITY : highest;
  }
  for (int64_t k = 0; k < cellCount; ++k) {
    const float* columnLow = block.columnLow + k;
    const float* columnHigh = block.columnHigh + k;
    block.cellLow[k] = columnLow[0] < columnLow[1] ? columnLow[0] : columnLow[1];
    block.cellHigh[k] = columnHigh[0] > columnHigh[1] ? columnHigh[0] : columnHigh[1];
  }
  const int64_t paddedCells = (cellCount + 7) & ~int64_t(7);
  for (int64_t k = 0; k < paddedCells; ++k) block.someLevelMayCut[k] = 0;
  for (int32_t levelIndex = 0; levelIndex < levelCount; ++levelIndex) {
    const float value = levelValues[levelIndex];
    for (int64_t k = 0; k < cellCount; ++k)
      block.someLevelMayCut[k] |=
          (unsigned char)rule.mayCut(block.cellLow[k], block.cellHigh[k], value);
  }
}

// Corners 1 to 4 lie on the higher first-axis face, 5 to 8 on the lower one.
static inline void placeFirstAxis(const ScalarGrid& grid, int64_t i, CellSample& sample) {
  for (int corner = 0; corner < 4; ++corner) {
    sample.x[corner] = grid.x[i + 1];
    sample.x[corner + 4] = grid.x[i];
  }
}

// Corners 1, 2, 5, 6 at j; 3, 4, 7, 8 at j + 1.
static inline void placeSecondAxis(const ScalarGrid& grid, int64_t j, CellSample& sample) {
  sample.y[0] = sample.y[1] = sample.y[4] = sample.y[5] = grid.y[j];
  sample.y[2] = sample.y[3] = sample.y[6] = sample.y[7] = grid.y[j + 1];
}

// Corners 1, 4, 5, 8 at k; 2, 3, 6, 7 at k + 1.
static inline void placeThirdAxis(const ScalarGrid& grid, int64_t k, CellSample& sample) {
  sample.z[0] = sample.z[3] = sample.z[4] = sample.z[7] = grid.z[k];
  sample.z[1] = sample.z[2] = sample.z[5] = sample.z[6] = grid.z[k + 1];
}

// The field values of the cell at k of the block that low and high start, as classifyBlock has it.
static inline void gatherValues(const float* low, const float* high, int64_t nz, int64_t k,
                                CellSample& sample) {
  sample.f[0] = high[k];
  sample.f[1] = high[k + 1];
  sample.f[2] = high[k + nz + 1];
  sample.f[3] = high[k + nz];
  sample.f[4] = low[k];
  sample.f[5] = low[k + 1];
  sample.f[6] = low[k + nz + 1];
  sample.f[7] = low[k + nz];
}

// Visits the cells of rows [r0, r1) (within the grid) in base-point order, a block of a row at
// a time, and hands each cell some level may cut to takeCell(sample, cellLow, cellHigh) with its
// values gathered, and its coordinates placed when kPlaceCoordinates. Returns 0, or the first
// status takeCell returns that is not 0, at once; with kPollInterrupts, the interrupt error
// number at the first row begun after an interrupt request.
template <bool kPlaceCoordinates, bool kPollInterrupts, typename TakeCell>
static inline int visitCellsMaybeCut(const ScalarGrid& grid, const float* levelValues,
                                     int32_t levelCount, PassRule rule, int64_t r0, int64_t r1,
                                     TakeCell&& takeCell) {
  const int64_t ny = grid.ny, nz = grid.nz;
  const int64_t plane = ny * nz;   // S: the step from i to i + 1
  const float* values = grid.f;
  CellSample sample;
  BlockClasses block;
  const int64_t rowsPerLayer = ny - 1;
  for (int64_t i = r0 / rowsPerLayer; i * rowsPerLayer < r1; ++i) {
    if constexpr (kPlaceCoordinates) placeFirstAxis(grid, i, sample);
    const int64_t jEnd = r1 - i * rowsPerLayer < rowsPerLayer ? r1 - i * rowsPerLayer : rowsPerLayer;
    for (int64_t j = i * rowsPerLayer < r0 ? r0 - i * rowsPerLayer : 0; j < jEnd; ++j) {
      // Between rows of cells every vertex record is whole: a safe point to end the run at.
      if constexpr (kPollInterrupts) {
        if (platform::InterruptRequested()) return errors::kInterrupted;
      }
      if constexpr (kPlaceCoordinates) placeSecondAxis(grid, j, sample);
      for (int64_t blockStart = 0; blockStart < nz - 1; blockStart += kBlockCells) {
        const int64_t cellCount =
            nz - 1 - blockStart < kBlockCells ? nz - 1 - blockStart : kBlockCells;
        const float* low = values + i * plane + j * nz + blockStart;   // point p0 of the block
        const float* high = low + plane;
        classifyBlock(low, high, nz, cellCount, levelValues, levelCount, rule, block);
        for (int64_t k = 0; k < cellCount; ++k) {
          if ((k & 7) == 0) {   // most words of eight cells are all passed by
            uint64_t word;
            std::memcpy(&word, block.someLevelMayCut + k, sizeof word);
            if (word == 0) {
              k += 7;
              continue;
            }
          }
          if (block.someLevelMayCut[k] == 0) continue;
          gatherValues(low, high, nz, k, sample);
          if constexpr (kPlaceCoordinates) placeThirdAxis(grid, blockStart + k, sample);
          if (int status = takeCell(sample, block.cellLow[k], block.cellHigh[k]); status != 0)
            return status;
        }
      }
    }
  }
  return 0;
}

// Hands the vertices of one level's row for the cell to sink, numbered on from counter. Returns
// 0, or the sink's error number with that vertex left uncounted.
[[nodiscard]] static inline int emitRowVertices(const CellSample& sample, float value,
                                                const RowEdges& row, int32_t levelNumber,
                                                int64_t& counter, VertexSink sink) {
  for (int32_t entry = 0; entry < row.count; ++entry) {
    float x, y, z;
    InterpolateEdge(sample, value, row.first[entry], row.second[entry], x, y, z);
    if (int status = sink(levelNumber, counter, x, y, z); status != 0) return status;
    ++counter;
  }
  return 0;
}

int64_t CellRowCount(const ScalarGrid& grid) {
  if (grid.nx < 2 || grid.ny < 2 || grid.nz < 2) return 0;
  return (int64_t(grid.nx) - 1) * (int64_t(grid.ny) - 1);
}

// The slab's range cut to the grid's cell rows; false when no cell is left to visit.
static bool cutToGrid(const ScalarGrid& grid, int64_t& r0, int64_t& r1) {
  const int64_t rowCount = CellRowCount(grid);
  if (r0 < 0) r0 = 0;
  if (r1 > rowCount) r1 = rowCount;
  return r0 < r1;
}

int CellSweep(const ScalarGrid& grid, const CaseTable& table, const EdgeEnds& edges,
              LevelList& levels, VertexSink sink, int32_t& failedLevel) {
  for (int32_t levelIndex = 0; levelIndex < levels.count; ++levelIndex)
    levels.vertexCounters[levelIndex] = 1;
  return SweepRows(grid, table, edges, levels, 0, CellRowCount(grid), sink, failedLevel);
}

int SweepRows(const ScalarGrid& grid, const CaseTable& table, const EdgeEnds& edges,
              LevelList& levels, int64_t r0, int64_t r1, VertexSink sink, int32_t& failedLevel) {
  failedLevel = 0;
  if (levels.count <= 0 || !cutToGrid(grid, r0, r1)) return 0;
  SweepPlan plan;
  planSweep(table, edges, plan);
  const PassRule rule = plan.rule;
  const float* levelValues = levels.values;
  const int32_t levelCount = levels.count;
  int64_t* counters = levels.vertexCounters;
  return visitCellsMaybeCut<true, true>(
      grid, levelValues, levelCount, rule, r0, r1,
      [&](const CellSample& sample, float cellLow, float cellHigh) -> int {
        for (int32_t levelIndex = 0; levelIndex < levelCount; ++levelIndex) {
          const float value = levelValues[levelIndex];
          if (!rule.mayCut(cellLow, cellHigh, value)) continue;
          const RowEdges& row = plan.rows[CaseIndex(sample, value) - 1];
          const int32_t levelNumber = levelIndex + 1;
          if (int status = emitRowVertices(sample, value, row, levelNumber, counters[levelIndex],
                                           sink);
              status != 0) {
            failedLevel = levelNumber;
            return status;
          }
        }
        return 0;
      });
}

int CountRowVertices(const ScalarGrid& grid, const CaseTable& table, const EdgeEnds& edges,
                     const LevelList& levels, int64_t r0, int64_t r1, int64_t* vertexCounts) {
  if (levels.count <= 0 || !cutToGrid(grid, r0, r1)) return 0;
  SweepPlan plan;
  planSweep(table, edges, plan);
  const PassRule rule = plan.rule;
  const float* levelValues = levels.values;
  const int32_t levelCount = levels.count;
  // The count stops between rows too, so that an interrupt never waits for a whole pass.
  return visitCellsMaybeCut<false, true>(
      grid, levelValues, levelCount, rule, r0, r1,
      [&](const CellSample& sample, float cellLow, float cellHigh) -> int {
        for (int32_t levelIndex = 0; levelIndex < levelCount; ++levelIndex) {
          const float value = levelValues[levelIndex];
          if (!rule.mayCut(cellLow, cellHigh, value)) continue;
          vertexCounts[levelIndex] += plan.rows[CaseIndex(sample, value) - 1].count;
        }
        return 0;
      });
}

int CountSlabVertices(const ScalarGrid& grid, const CaseTable& table, const EdgeEnds& edges,
                      const LevelList& levels, int64_t i0, int64_t i1, int64_t* vertexCounts) {
  if (CellRowCount(grid) == 0) return 0;
  const int64_t layerCount = int64_t(grid.nx) - 1, rowsPerLayer = int64_t(grid.ny) - 1;
  i0 = i0 < 0 ? 0 : (i0 > layerCount ? layerCount : i0);
  i1 = i1 < 0 ? 0 : (i1 > layerCount ? layerCount : i1);
  return CountRowVertices(grid, table, edges, levels, i0 * rowsPerLayer, i1 * rowsPerLayer,
                          vertexCounts);
}

// The cell sweep: every cell in base-point order, its eight corners gathered once, classified
// against each level, and one interpolated vertex per listed edge handed straight to the sink.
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

// Cells are classified a block of one row at a time: the extremes come from straight loops over
// k that the compiler turns into vector code, and only the cells some level may cut are visited.
constexpr int64_t kBlockCells = 512;

}  // namespace

// The loader has made sure every row holds a 0 with only edges 1 to 12 before it; the bound at
// the row's end keeps the walk inside the row whatever the table holds.
static void walkRows(const CaseTable& table, const EdgeEnds& edges, RowEdges (&rows)[kCaseRows]) {
  for (int row = 0; row < kCaseRows; ++row) {
    RowEdges& walked = rows[row];
    for (int entry = 0; entry < kCaseEntries; ++entry) {
      int32_t edge = table.entries[row][entry];
      if (edge == 0) break;
      walked.first[walked.count] = int8_t(edges.corners[edge - 1][0]);
      walked.second[walked.count] = int8_t(edges.corners[edge - 1][1]);
      ++walked.count;
    }
  }
}

int CellSweep(const ScalarGrid& grid, const CaseTable& table, const EdgeEnds& edges,
              LevelList& levels, VertexSink sink, void* context, int32_t& failedLevel) {
  for (int32_t level = 0; level < levels.count; ++level) levels.vertexCounters[level] = 1;
  if (grid.nx < 2 || grid.ny < 2 || grid.nz < 2 || levels.count <= 0) return 0;

  RowEdges rows[kCaseRows];
  walkRows(table, edges, rows);
  // Most cells lie wholly above or below a level: a cell whose lowest corner is not below it is
  // case 1, one whose highest corner is below it case 256, and the extremes settle those when
  // the table's row for that case is empty.
  const bool noneBelowIsEmpty = rows[0].count == 0;
  const bool allBelowIsEmpty = rows[kCaseRows - 1].count == 0;

  const int64_t nx = grid.nx, ny = grid.ny, nz = grid.nz;
  const int64_t plane = ny * nz;   // S: the step from i to i + 1
  const float* values = grid.f;
  const float* levelValues = levels.values;
  const int32_t levelCount = levels.count;
  CellSample sample;
  float columnLow[kBlockCells + 1], columnHigh[kBlockCells + 1];
  float cellLow[kBlockCells], cellHigh[kBlockCells];
  alignas(8) unsigned char visit[kBlockCells];
  for (int64_t i = 0; i < nx - 1; ++i) {
    // Corners 1 to 4 lie on the higher first-axis face, 5 to 8 on the lower one.
    for (int corner = 0; corner < 4; ++corner) {
      sample.x[corner] = grid.x[i + 1];
      sample.x[corner + 4] = grid.x[i];
    }
    for (int64_t j = 0; j < ny - 1; ++j) {
      // Between rows of cells every vertex record is whole: a safe point to end the run at.
      if (platform::InterruptRequested()) {
        failedLevel = 0;
        return errors::kInterrupted;
      }
      // Corners 1, 2, 5, 6 at j; 3, 4, 7, 8 at j + 1.
      sample.y[0] = sample.y[1] = sample.y[4] = sample.y[5] = grid.y[j];
      sample.y[2] = sample.y[3] = sample.y[6] = sample.y[7] = grid.y[j + 1];
      for (int64_t blockStart = 0; blockStart < nz - 1; blockStart += kBlockCells) {
        const int64_t cells = nz - 1 - blockStart < kBlockCells ? nz - 1 - blockStart : kBlockCells;
        const float* low = values + i * plane + j * nz + blockStart;   // point p0 of the block
        const float* high = low + plane;
        // A column is the four points of one k: corners 5, 8, 1, 4 of the cell starting there and
        // 6, 7, 2, 3 of the one before. A NaN is below no level, so a column holding one gets
        // extremes that let no level pass it by: its cells are classified corner by corner.
        for (int64_t k = 0; k <= cells; ++k) {
          const float a = low[k], b = low[k + nz], c = high[k], d = high[k + nz];
          const float lowAB = a < b ? a : b, lowCD = c < d ? c : d;
          const float highAB = a > b ? a : b, highCD = c > d ? c : d;
          const bool unordered = (a != a) | (b != b) | (c != c) | (d != d);
          const float lowest = lowAB < lowCD ? lowAB : lowCD;
          const float highest = highAB > highCD ? highAB : highCD;
          columnLow[k] = unordered ? -INFINITY : lowest;
          columnHigh[k] = unordered ? INFINITY : highest;
        }
        for (int64_t k = 0; k < cells; ++k) {
          cellLow[k] = columnLow[k] < columnLow[k + 1] ? columnLow[k] : columnLow[k + 1];
          cellHigh[k] = columnHigh[k] > columnHigh[k + 1] ? columnHigh[k] : columnHigh[k + 1];
        }
        const int64_t paddedCells = (cells + 7) & ~int64_t(7);
        for (int64_t k = 0; k < paddedCells; ++k) visit[k] = 0;
        for (int32_t level = 0; level < levelCount; ++level) {
          const float value = levelValues[level];
          for (int64_t k = 0; k < cells; ++k)
            visit[k] |= (unsigned char)((!noneBelowIsEmpty || cellLow[k] < value) &
                                        (!allBelowIsEmpty || !(cellHigh[k] < value)));
        }
        for (int64_t k = 0; k < cells; ++k) {
          if ((k & 7) == 0) {   // most words of eight cells are all passed by
            uint64_t word;
            std::memcpy(&word, visit + k, sizeof word);
            if (word == 0) {
              k += 7;
              continue;
            }
          }
          if (visit[k] == 0) continue;
          const int64_t point = blockStart + k;
          sample.f[0] = high[k];
          sample.f[1] = high[k + 1];
          sample.f[2] = high[k + nz + 1];
          sample.f[3] = high[k + nz];
          sample.f[4] = low[k];
          sample.f[5] = low[k + 1];
          sample.f[6] = low[k + nz + 1];
          sample.f[7] = low[k + nz];
          // Corners 1, 4, 5, 8 at k; 2, 3, 6, 7 at k + 1.
          sample.z[0] = sample.z[3] = sample.z[4] = sample.z[7] = grid.z[point];
          sample.z[1] = sample.z[2] = sample.z[5] = sample.z[6] = grid.z[point + 1];
          for (int32_t level = 0; level < levelCount; ++level) {
            const float value = levelValues[level];
            if (noneBelowIsEmpty && !(cellLow[k] < value)) continue;
            if (allBelowIsEmpty && cellHigh[k] < value) continue;
            const RowEdges& row = rows[CaseIndex(sample, value) - 1];
            int64_t& counter = levels.vertexCounters[level];
            for (int32_t entry = 0; entry < row.count; ++entry) {
              float x, y, z;
              InterpolateEdge(sample, value, row.first[entry], row.second[entry], x, y, z);
              if (int status = sink(context, level + 1, counter, x, y, z); status != 0) {
                failedLevel = level + 1;
                return status;
              }
              ++counter;
            }
          }
        }
      }
    }
  }
  return 0;
}

// The cell sweep on small grids whose vertices are worked out by hand: classification, the
// corner numbering, the interpolation direction, the base-point order and the vertex numbering.
#include "conversion/cell_sweep.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <random>
#include <vector>

namespace {

// The fixed edge table: first and second corner of edges 1 to 12.
constexpr int32_t kEdgeCorners[12][2] = {{1, 2}, {2, 3}, {3, 4}, {1, 4}, {5, 6}, {6, 7},
                                         {7, 8}, {5, 8}, {1, 5}, {2, 6}, {3, 7}, {4, 8}};

EdgeEnds fixedEdges() {
  EdgeEnds edges;
  for (int edge = 0; edge < 12; ++edge) {
    edges.corners[edge][0] = kEdgeCorners[edge][0];
    edges.corners[edge][1] = kEdgeCorners[edge][1];
  }
  return edges;
}

// A grid of n × n × n points at -e, -e + h, ... built directly, with values from a function of
// the 1-based position.
struct TestGrid {
  std::vector<float> x, y, z, f;
  ScalarGrid grid;
  TestGrid(int32_t nx, int32_t ny, int32_t nz, float e, float h) {
    for (auto* axis : {&x, &y, &z}) {
      int32_t count = axis == &x ? nx : axis == &y ? ny : nz;
      float running = -e;
      for (int32_t n = 0; n < count; ++n, running += h) axis->push_back(running);
    }
    f.assign(size_t(nx > 0 && ny > 0 && nz > 0 ? nx * ny * nz : 0), 0.0f);
    grid.NP = int32_t(f.size());
    grid.nx = nx, grid.ny = ny, grid.nz = nz;
    grid.x = x.data(), grid.y = y.data(), grid.z = z.data(), grid.f = f.data();
    grid.valueCapacity = grid.NP;
  }
  float& at(int i, int j, int k) {
    return f[size_t((i - 1) * grid.ny * grid.nz + (j - 1) * grid.nz + (k - 1))];
  }
};

struct Levels {
  std::vector<float> values;
  std::vector<int64_t> counters;
  LevelList list;
  explicit Levels(std::vector<float> levelValues) : values(std::move(levelValues)) {
    counters.assign(values.size(), -7);
    list.count = int32_t(values.size());
    list.values = values.data();
    list.vertexCounters = counters.data();
  }
};

struct Vertex {
  int32_t level;
  int64_t number;
  float x, y, z;
  bool operator==(const Vertex&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Vertex& v) {
  return out << "level " << v.level << " #" << v.number << " (" << v.x << ", " << v.y << ", "
             << v.z << ")";
}

struct Recorder {
  std::vector<Vertex> vertices;
  int64_t failAt = 0;   // the call that fails with kFailure; 0: none
  static constexpr int kFailure = 18556;
};
int record(void* context, int32_t level, int64_t number, float x, float y, float z) {
  auto& recorder = *static_cast<Recorder*>(context);
  recorder.vertices.push_back({level, number, x, y, z});
  return int64_t(recorder.vertices.size()) == recorder.failAt ? Recorder::kFailure : 0;
}

// A table whose every row lists the same edges.
CaseTable everyRow(std::vector<int32_t> rowEdges) {
  CaseTable table;
  for (auto& row : table.entries)
    for (size_t entry = 0; entry < rowEdges.size(); ++entry) row[entry] = rowEdges[entry];
  return table;
}

std::vector<Vertex> sweep(const ScalarGrid& grid, const CaseTable& table, Levels& levels) {
  Recorder recorder;
  int32_t failedLevel = 0;
  EXPECT_EQ(CellSweep(grid, table, fixedEdges(), levels.list, record, &recorder, failedLevel), 0);
  return recorder.vertices;
}

// The one cell of 2 × 2 × 2 points at ±0.5, with corner 5 (point 1) at 0 and the rest at 1.
TestGrid cornerFiveLow() {
  TestGrid cell(2, 2, 2, 0.5f, 1.0f);
  for (float& value : cell.f) value = 1.0f;
  cell.at(1, 1, 1) = 0.0f;
  return cell;
}

TEST(CellSweepTest, CornerFiveBelowCutsItsThreeEdgesFromTheFirstCorner) {
  TestGrid cell = cornerFiveLow();
  CaseTable table;
  int32_t row17[] = {9, 5, 8};   // edge 9 runs from corner 1 to corner 5; 5 and 8 leave corner 5
  for (int entry = 0; entry < 3; ++entry) table.entries[16][entry] = row17[entry];
  Levels levels({0.5f, 0.25f});
  std::vector<Vertex> expected = {
      {1, 1, 0.0f, -0.5f, -0.5f},   // halfway along edge 9
      {1, 2, -0.5f, -0.5f, 0.0f},
      {1, 3, -0.5f, 0.0f, -0.5f},
      {2, 1, -0.25f, -0.5f, -0.5f},   // three quarters of the way from corner 1 to corner 5
      {2, 2, -0.5f, -0.5f, -0.25f},
      {2, 3, -0.5f, -0.25f, -0.5f},
  };
  EXPECT_EQ(sweep(cell.grid, table, levels), expected);
  EXPECT_EQ(levels.counters, (std::vector<int64_t>{4, 4}));
}

TEST(CellSweepTest, CaseIndexCountsOnlyCornersStrictlyBelow) {
  CellSample sample = {};
  for (int corner = 0; corner < 8; ++corner) sample.f[corner] = 1.0f;
  sample.f[4] = 0.0f;
  EXPECT_EQ(CaseIndex(sample, 0.5f), 17);
  EXPECT_EQ(CaseIndex(sample, 0.25f), 17);
  EXPECT_EQ(CaseIndex(sample, 1.0f), 17);   // the seven corners at the level stay clear
  EXPECT_EQ(CaseIndex(sample, 0.0f), 1);
  EXPECT_EQ(CaseIndex(sample, std::nextafter(1.0f, 2.0f)), 256);
  for (int corner = 1; corner <= 8; ++corner) {
    CellSample one = {};
    one.f[corner - 1] = -1.0f;
    EXPECT_EQ(CaseIndex(one, 0.0f), 1 + (1 << (corner - 1))) << "corner " << corner;
  }
}

TEST(CellSweepTest, InterpolationRunsFromTheEdgesFirstCorner) {
  // Edge 9 from corner 1 (x = 0.5, f = 1) to corner 5 (x = -0.5, f = 2.1): level 1.55 is exactly
  // halfway, t = d / 2, so x = 0.5 - 0.5 · (d · r) with r = 1/d rounded to 64 bits. For this d
  // the product d · r rounds to 1 - 2^-64, and x comes out as +2^-65, not 0. Taken from corner 5
  // the same rounding gives -0.5 + 0.5 · (d · r) = -2^-65.
  const long double d = static_cast<long double>(2.1f) - 1.0L;
  ASSERT_EQ(static_cast<long double>(1.55f) - 1.0L, d / 2);
  ASSERT_EQ(d * (1.0L / d), 1.0L - 0x1p-64L);

  TestGrid cell(2, 2, 2, 0.5f, 1.0f);
  for (float& value : cell.f) value = 1.0f;
  cell.at(1, 1, 1) = 2.1f;   // corner 5
  Levels levels({1.55f});
  std::vector<Vertex> expected = {{1, 1, 0x1p-65f, -0.5f, -0.5f}};
  EXPECT_EQ(sweep(cell.grid, everyRow({9}), levels), expected);

  CellSample sample = {};
  sample.x[0] = 0.5f, sample.f[0] = 1.0f;
  sample.x[4] = -0.5f, sample.f[4] = 2.1f;
  float x, y, z;
  InterpolateEdge(sample, 1.55f, 5, 1, x, y, z);
  EXPECT_EQ(x, -0x1p-65f);
}

TEST(CellSweepTest, LevelAtACornerValuePutsTheVertexOnThatCorner) {
  TestGrid cell = cornerFiveLow();
  CaseTable table;
  table.entries[16][0] = 9;
  Levels levels({1.0f});
  std::vector<Vertex> expected = {{1, 1, 0.5f, -0.5f, -0.5f}};   // t = 0 leaves it at corner 1
  EXPECT_EQ(sweep(cell.grid, table, levels), expected);
}

TEST(CellSweepTest, LevelsOutsideTheValuesWriteNothing) {
  TestGrid cell = cornerFiveLow();
  CaseTable table = everyRow({9, 5, 8});
  table.entries[0][0] = 0;     // no corner below
  table.entries[255][0] = 0;   // every corner below
  Levels levels({-1.0f, 0.0f, 2.0f, 1.5f});
  EXPECT_TRUE(sweep(cell.grid, table, levels).empty());
  EXPECT_EQ(levels.counters, (std::vector<int64_t>{1, 1, 1, 1}));
}

TEST(CellSweepTest, EqualLevelsGetEqualStreamsNumberedApart) {
  TestGrid cell = cornerFiveLow();
  CaseTable table = everyRow({9, 5, 8, 8, 9, 5});
  Levels levels({0.5f, 0.5f});
  std::vector<Vertex> vertices = sweep(cell.grid, table, levels);
  ASSERT_EQ(vertices.size(), 12u);
  for (size_t n = 0; n < 6; ++n) {
    EXPECT_EQ(vertices[n].level, 1);
    EXPECT_EQ(vertices[n + 6].level, 2);
    EXPECT_EQ(vertices[n].number, int64_t(n + 1));
    EXPECT_EQ(vertices[n + 6].number, int64_t(n + 1));
    EXPECT_EQ(vertices[n].x, vertices[n + 6].x);
    EXPECT_EQ(vertices[n].y, vertices[n + 6].y);
    EXPECT_EQ(vertices[n].z, vertices[n + 6].z);
  }
}

TEST(CellSweepTest, GridsWithoutCellsWriteNothing) {
  struct Case {
    int32_t nx, ny, nz;
  };
  const Case cases[] = {{1, 5, 5}, {5, 1, 5}, {5, 5, 1}, {0, 3, 3}, {-18, 3, 3},
                        {3, 3, INT32_MIN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nx << " x " << c.ny << " x " << c.nz);
    TestGrid grid(c.nx, c.ny, c.nz, 1.0f, 0.5f);
    Levels levels({0.5f, 0.0f});
    EXPECT_TRUE(sweep(grid.grid, everyRow({9, 5, 8}), levels).empty());
    EXPECT_EQ(levels.counters, (std::vector<int64_t>{1, 1}));
  }
}

TEST(CellSweepTest, CellsComeInBasePointOrder) {
  // 3 × 3 × 3 points at -1, 0, 1 with f = 0, 1, 3 along the first axis. Every row lists edge 9,
  // from corner 1 (at i + 1) to corner 5 (at i): level 0.5 puts its vertex at x = -0.5 in the
  // cells with i = 1 and at x = -0.25 in those with i = 2; y and z are the base point's own.
  TestGrid grid(3, 3, 3, 1.0f, 1.0f);
  const float byI[] = {0.0f, 1.0f, 3.0f};
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j)
      for (int k = 1; k <= 3; ++k) grid.at(i, j, k) = byI[i - 1];
  Levels levels({0.5f});
  std::vector<int> basePoints;
  for (const Vertex& v : sweep(grid.grid, everyRow({9}), levels)) {
    int i = v.x == -0.5f ? 1 : v.x == -0.25f ? 2 : 0;
    ASSERT_NE(i, 0) << v;
    basePoints.push_back((i - 1) * 9 + int(v.y + 1.0f) * 3 + int(v.z + 1.0f) + 1);
  }
  EXPECT_EQ(basePoints, (std::vector<int>{1, 2, 4, 5, 10, 11, 13, 14}));
}

TEST(CellSweepTest, EachCornerSitsAtItsGridPosition) {
  // One point of 2 × 2 × 2 below the level at a time. The row of that single corner lists the
  // edges that touch it, so every vertex lies halfway from that point to a neighbour.
  CaseTable table;
  for (int corner = 1; corner <= 8; ++corner) {
    int entry = 0;
    for (int edge = 1; edge <= 12; ++edge)
      if (kEdgeCorners[edge - 1][0] == corner || kEdgeCorners[edge - 1][1] == corner)
        table.entries[1 << (corner - 1)][entry++] = edge;
  }
  for (int point = 1; point <= 8; ++point) {
    SCOPED_TRACE(testing::Message() << "point " << point);
    int i = (point - 1) / 4 + 1, j = (point - 1) / 2 % 2 + 1, k = (point - 1) % 2 + 1;
    TestGrid cell(2, 2, 2, 0.5f, 1.0f);
    for (float& value : cell.f) value = 1.0f;
    cell.at(i, j, k) = 0.0f;
    Levels levels({0.5f});
    std::vector<Vertex> vertices = sweep(cell.grid, table, levels);
    ASSERT_EQ(vertices.size(), 3u);
    float px = cell.x[i - 1], py = cell.y[j - 1], pz = cell.z[k - 1];
    for (const Vertex& v : vertices) {
      float offset = std::fabs(v.x - px) + std::fabs(v.y - py) + std::fabs(v.z - pz);
      EXPECT_EQ(offset, 0.5f) << v;
    }
  }
}

TEST(CellSweepTest, ZeroDenominatorWritesNonFiniteVertex) {
  TestGrid cell = cornerFiveLow();
  CaseTable table = everyRow({1});   // edge 1 joins two corners at 1: d = 0
  Levels levels({0.5f});
  std::vector<Vertex> vertices = sweep(cell.grid, table, levels);
  ASSERT_EQ(vertices.size(), 1u);
  // r is infinite: x and y (equal at both corners) meet 0 · inf, z runs to -inf.
  EXPECT_TRUE(std::isnan(vertices[0].x));
  EXPECT_TRUE(std::isnan(vertices[0].y));
  EXPECT_EQ(vertices[0].z, -INFINITY);
}

TEST(CellSweepTest, SinkFailureStopsTheSweepAtItsLevel) {
  TestGrid grid(3, 3, 3, 1.0f, 1.0f);
  for (float& value : grid.f) value = 1.0f;
  grid.at(2, 2, 2) = 0.0f;   // a corner of all eight cells
  CaseTable table = everyRow({9, 5, 8});
  table.entries[0][0] = 0;
  Levels levels({0.5f, 0.25f});
  Recorder recorder;
  recorder.failAt = 5;   // the second vertex of level 2 in the first cell
  int32_t failedLevel = 0;
  EXPECT_EQ(CellSweep(grid.grid, table, fixedEdges(), levels.list, record, &recorder, failedLevel),
            Recorder::kFailure);
  EXPECT_EQ(failedLevel, 2);
  EXPECT_EQ(recorder.vertices.size(), 5u);
  EXPECT_EQ(levels.counters, (std::vector<int64_t>{4, 2}));
}

TEST(CellSweepTest, FifteenEdgeRowNumbersEveryVertex) {
  TestGrid cell = cornerFiveLow();
  Levels levels({0.5f});
  std::vector<Vertex> vertices =
      sweep(cell.grid, everyRow({9, 5, 8, 9, 5, 8, 9, 5, 8, 9, 5, 8, 9, 5, 8}), levels);
  ASSERT_EQ(vertices.size(), 15u);
  for (int64_t n = 0; n < 15; ++n) EXPECT_EQ(vertices[size_t(n)].number, n + 1);
  EXPECT_EQ(levels.counters[0], 16);
}

}  // namespace

namespace {

TEST(CellSweepTest, NonFiniteCornersFollowTheComparisons) {
  // Point 5 is corner 1, the first gathered. A NaN there is below no level, an infinity compares
  // as usual; rows 1 and 256 are empty, so the quick tests for whole cells are in play.
  struct Case {
    float corner1, others;
    int32_t caseIndex;
  };
  const Case cases[] = {{NAN, 0.0f, 255}, {NAN, 1.0f, 1}, {-INFINITY, 1.0f, 2},
                        {INFINITY, 0.0f, 255}, {0.0f, NAN, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.corner1 << " among " << c.others);
    TestGrid cell(2, 2, 2, 0.5f, 1.0f);
    for (float& value : cell.f) value = c.others;
    cell.at(2, 1, 1) = c.corner1;
    CaseTable table;
    table.entries[c.caseIndex - 1][0] = 9;
    Levels levels({0.5f});
    EXPECT_EQ(sweep(cell.grid, table, levels).size(), 1u);
  }
}

}  // namespace

namespace {

// The sweep written the plain way: every cell gathered corner by corner, classified against every
// level, every listed edge interpolated by InterpolateEdge. The real sweep skips cells by their
// extremes and shortens the interpolation; it must hand over the same vertices, bit for bit.
std::vector<Vertex> referenceSweep(const ScalarGrid& grid, const CaseTable& table,
                                   const EdgeEnds& edges, const std::vector<float>& levels) {
  std::vector<Vertex> vertices;
  std::vector<int64_t> counters(levels.size(), 1);
  auto at = [&](int64_t i, int64_t j, int64_t k) { return grid.f[(i * grid.ny + j) * grid.nz + k]; };
  // Corner c (0-based) lies at (i + di, j + dj, k + dk).
  const int di[8] = {1, 1, 1, 1, 0, 0, 0, 0}, dj[8] = {0, 0, 1, 1, 0, 0, 1, 1},
            dk[8] = {0, 1, 1, 0, 0, 1, 1, 0};
  for (int64_t i = 0; i + 1 < grid.nx; ++i)
    for (int64_t j = 0; j + 1 < grid.ny; ++j)
      for (int64_t k = 0; k + 1 < grid.nz; ++k) {
        CellSample sample;
        for (int c = 0; c < 8; ++c) {
          sample.x[c] = grid.x[i + di[c]];
          sample.y[c] = grid.y[j + dj[c]];
          sample.z[c] = grid.z[k + dk[c]];
          sample.f[c] = at(i + di[c], j + dj[c], k + dk[c]);
        }
        for (size_t level = 0; level < levels.size(); ++level) {
          const int32_t* row = table.entries[CaseIndex(sample, levels[level]) - 1];
          for (int entry = 0; entry < kCaseEntries && row[entry] != 0; ++entry) {
            Vertex v{int32_t(level + 1), counters[level]++, 0, 0, 0};
            InterpolateEdge(sample, levels[level], edges.corners[row[entry] - 1][0],
                            edges.corners[row[entry] - 1][1], v.x, v.y, v.z);
            vertices.push_back(v);
          }
        }
      }
  return vertices;
}

bool sameBits(const Vertex& a, const Vertex& b) {
  return a.level == b.level && a.number == b.number &&
         std::bit_cast<uint32_t>(a.x) == std::bit_cast<uint32_t>(b.x) &&
         std::bit_cast<uint32_t>(a.y) == std::bit_cast<uint32_t>(b.y) &&
         std::bit_cast<uint32_t>(a.z) == std::bit_cast<uint32_t>(b.z);
}

TEST(CellSweepTest, MatchesThePlainSweepBitForBitOnRandomAndNonFiniteGrids) {
  std::mt19937 random(20261222);
  auto pick = [&](int count) { return int(random() % unsigned(count)); };
  // Values that sit on the levels, signed zeros, non-finite values and neighbours of each.
  const float special[] = {NAN, -NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 0.5f, 1.0f, -1.0f,
                           0x1p-149f, std::nextafter(0.5f, 1.0f), std::nextafter(0.5f, 0.0f)};
  struct Case {
    int32_t nx, ny, nz;
    int nanShare;        // one value in nanShare is special (0: none)
    bool emptyEnds;      // rows 1 and 256 list no edge, so whole cells may be skipped
    bool oddEdges;       // edges along no single axis, and edges from a corner to itself
    int oddAxes;         // 1: coordinates with signed zeros, 2: and an infinity
    bool ramp = false;   // values rising along k, so that each level cuts few cells of a row
  };
  const Case cases[] = {
      {3, 3, 7, 0, true, false, 0},     {2, 3, 513, 4, true, false, 0},
      {3, 2, 1030, 3, true, false, 1},  {3, 3, 40, 6, true, false, 2},
      {4, 4, 9, 2, false, false, 0},    {3, 3, 600, 5, true, true, 0},
      {2, 2, 2, 1, true, true, 1},      {5, 4, 3, 3, false, true, 2},
      {2, 4, 1025, 40, true, false, 0}, {3, 3, 700, 0, true, false, 0, true},
      {2, 3, 530, 97, true, false, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nx << " x " << c.ny << " x " << c.nz << " special 1/"
                                    << c.nanShare << (c.emptyEnds ? " skipping" : "")
                                    << (c.oddEdges ? " odd edges" : "")
                                    << " odd axes " << c.oddAxes << (c.ramp ? " ramp" : ""));
    TestGrid grid(c.nx, c.ny, c.nz, 1.0f, 0.125f);
    if (c.oddAxes >= 1) {
      grid.x[0] = -0.0f;
      grid.y[1] = 0.0f;
      grid.z[0] = -0.0f;
    }
    if (c.oddAxes == 2) grid.z[size_t(c.nz - 1)] = INFINITY;
    for (size_t point = 0; point < grid.f.size(); ++point) {
      float& value = grid.f[point];
      if (c.ramp)
        value = float(point % size_t(c.nz)) / float(c.nz) - 0.01f * float(pick(3));
      if (c.nanShare != 0 && pick(c.nanShare) == 0)
        value = special[pick(int(std::size(special)))];
      else if (!c.ramp)
        value = float(int(random() % 2001) - 1000) / 1000.0f;
    }
    EdgeEnds edges = fixedEdges();
    if (c.oddEdges) {
      edges.corners[1][0] = 1, edges.corners[1][1] = 7;   // across the cell
      edges.corners[2][0] = 4, edges.corners[2][1] = 4;   // a corner to itself
      edges.corners[5][0] = 2, edges.corners[5][1] = 8;
    }
    CaseTable table;
    for (auto& row : table.entries) {
      int count = pick(16);
      for (int entry = 0; entry < count; ++entry) row[entry] = 1 + pick(12);
    }
    if (c.emptyEnds) table.entries[0][0] = table.entries[255][0] = 0;
    const std::vector<float> levelValues = {0.5f, 0.0f, -0.0f, 0.5f, -0.25f, NAN, INFINITY,
                                            -INFINITY, 0.999f, std::nextafter(0.5f, 1.0f)};
    Levels levels(levelValues);
    std::vector<Vertex> expected = referenceSweep(grid.grid, table, edges, levelValues);
    Recorder recorder;
    int32_t failedLevel = 0;
    ASSERT_EQ(CellSweep(grid.grid, table, edges, levels.list, record, &recorder, failedLevel), 0);
    ASSERT_EQ(recorder.vertices.size(), expected.size());
    for (size_t n = 0; n < expected.size(); ++n)
      ASSERT_TRUE(sameBits(recorder.vertices[n], expected[n]))
          << "vertex " << n << ": " << recorder.vertices[n] << " instead of " << expected[n];
  }
}

}  // namespace

// The cell sweep on small grids whose vertices are worked out by hand: classification, the
// corner numbering, the interpolation direction, the base-point order and the vertex numbering;
// then against a plain sweep on random grids, and slabs against the whole sweep.
#include "conversion/cell_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <random>
#include <utility>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "platform/platform.h"
#include "support/child_process.h"
#include "textio/error_numbers.h"

namespace {

EdgeEnds fixedEdges() {
  EdgeEnds edges;
  FillEdgeEnds(edges);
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
  int32_t levelNumber;
  int64_t number;
  float x, y, z;
  bool operator==(const Vertex&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Vertex& v) {
  return out << "level " << v.levelNumber << " #" << v.number << " (" << v.x << ", " << v.y << ", "
             << v.z << ")";
}

struct Recorder {
  std::vector<Vertex> vertices;
  int64_t failAt = 0;   // the call that fails with kFailure; 0: none
  static constexpr int kFailure = 18556;
  int operator()(int32_t levelNumber, int64_t number, float x, float y, float z) {
    vertices.push_back({levelNumber, number, x, y, z});
    return int64_t(vertices.size()) == failAt ? kFailure : 0;
  }
};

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
  EXPECT_EQ(CellSweep(grid, table, fixedEdges(), levels.list, recorder, failedLevel), 0);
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
    EXPECT_EQ(vertices[n].levelNumber, 1);
    EXPECT_EQ(vertices[n + 6].levelNumber, 2);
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
  const EdgeEnds edges = fixedEdges();
  CaseTable table;
  for (int corner = 1; corner <= 8; ++corner) {
    int entry = 0;
    for (int edge = 1; edge <= kEdgeCount; ++edge)
      if (edges.corners[edge - 1][0] == corner || edges.corners[edge - 1][1] == corner)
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
  // The whole sweep from counters of 1, and the second layer alone from counters as they stand;
  // the fifth call, the second vertex of level 2 in the first cell, fails.
  struct Case {
    bool wholeSweep;
    std::vector<int64_t> firstNumbers, lastCounters;
  };
  const Case cases[] = {{true, {-7, -7}, {4, 2}}, {false, {10, 20}, {13, 21}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wholeSweep ? "whole sweep" : "the second layer's rows");
    Levels levels({0.5f, 0.25f});
    std::copy(c.firstNumbers.begin(), c.firstNumbers.end(), levels.counters.begin());
    Recorder recorder;
    recorder.failAt = 5;
    int32_t failedLevel = 0;
    const EdgeEnds edges = fixedEdges();
    const int status =
        c.wholeSweep
            ? CellSweep(grid.grid, table, edges, levels.list, recorder, failedLevel)
            : SweepRows(grid.grid, table, edges, levels.list, grid.grid.ny - 1,
                        2 * (grid.grid.ny - 1), recorder, failedLevel);
    EXPECT_EQ(status, Recorder::kFailure);
    EXPECT_EQ(failedLevel, 2);
    ASSERT_EQ(recorder.vertices.size(), 5u);
    EXPECT_EQ(recorder.vertices[4].number, c.lastCounters[1]);
    EXPECT_EQ(levels.counters, c.lastCounters);
  }
}

// An interrupt request stops the counting pass at its next row of cells, as it stops the sweep,
// so a run never waits for a whole pass. The request is the process's: raised in a child.
TEST(CellSweepTest, AnInterruptStopsTheCountAtTheNextRow) {
  RunResult result = RunInChild([] {
    TestGrid grid(3, 3, 3, 1.0f, 1.0f);
    for (float& value : grid.f) value = 1.0f;
    grid.at(2, 2, 2) = 0.0f;
    const CaseTable table = everyRow({9, 5, 8});
    const EdgeEnds edges = fixedEdges();
    Levels levels({0.5f});
    std::vector<int64_t> counts(1, 0);
    if (CountRowVertices(grid.grid, table, edges, levels.list, 0, 4, counts.data()) != 0 ||
        counts[0] == 0)
      _exit(1);   // counted in full without a request
    platform::SetUpProcess();
    raise(SIGINT);
    std::vector<int64_t> stopped(1, 0);
    const int status = CountRowVertices(grid.grid, table, edges, levels.list, 0, 4, stopped.data());
    _exit(status == errors::kInterrupted && stopped[0] == 0 ? 0 : 2);
  });
  EXPECT_EQ(result.exitStatus, 0);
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

// The sweep written the plain way: every cell gathered corner by corner, classified against every
// level, every listed edge interpolated by InterpolateEdge. The real sweep classifies a block of
// cells at once and skips those no level can cut; it must hand over the same vertices, bit for bit.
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
        for (size_t levelIndex = 0; levelIndex < levels.size(); ++levelIndex) {
          const float value = levels[levelIndex];
          const int32_t* row = table.entries[CaseIndex(sample, value) - 1];
          for (int entry = 0; entry < kCaseEntries && row[entry] != 0; ++entry) {
            Vertex v{int32_t(levelIndex + 1), counters[levelIndex]++, 0, 0, 0};
            InterpolateEdge(sample, value, edges.corners[row[entry] - 1][0],
                            edges.corners[row[entry] - 1][1], v.x, v.y, v.z);
            vertices.push_back(v);
          }
        }
      }
  return vertices;
}

bool sameBits(const Vertex& a, const Vertex& b) {
  return a.levelNumber == b.levelNumber && a.number == b.number &&
         std::bit_cast<uint32_t>(a.x) == std::bit_cast<uint32_t>(b.x) &&
         std::bit_cast<uint32_t>(a.y) == std::bit_cast<uint32_t>(b.y) &&
         std::bit_cast<uint32_t>(a.z) == std::bit_cast<uint32_t>(b.z);
}

void expectSameVertices(const std::vector<Vertex>& actual, const std::vector<Vertex>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t n = 0; n < expected.size(); ++n)
    ASSERT_TRUE(sameBits(actual[n], expected[n]))
        << "vertex " << n << ": " << actual[n] << " instead of " << expected[n];
}

int pick(std::mt19937& random, int count) { return int(random() % unsigned(count)); }

// Values in [-1, 1] in steps of 1/1000, or with ramp rising along k, so that each level cuts few
// cells of a row; one in specialShare (0: none) is a value that sits on a level, a signed zero, a
// non-finite value or a neighbour of one.
void fillValues(TestGrid& grid, std::mt19937& random, int specialShare, bool ramp) {
  const float special[] = {NAN, -NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 0.5f, 1.0f, -1.0f,
                           0x1p-149f, std::nextafter(0.5f, 1.0f), std::nextafter(0.5f, 0.0f)};
  const size_t nz = size_t(grid.grid.nz);
  for (size_t point = 0; point < grid.f.size(); ++point) {
    float& value = grid.f[point];
    if (ramp) value = float(point % nz) / float(nz) - 0.01f * float(pick(random, 3));
    if (specialShare != 0 && pick(random, specialShare) == 0)
      value = special[pick(random, int(std::size(special)))];
    else if (!ramp)
      value = float(int(random() % 2001) - 1000) / 1000.0f;
  }
}

// Rows of up to 15 random edges; with emptyEnds rows 1 and 256 list none, so whole cells may be
// skipped.
CaseTable randomTable(std::mt19937& random, bool emptyEnds) {
  CaseTable table;
  for (auto& row : table.entries) {
    int count = pick(random, 16);
    for (int entry = 0; entry < count; ++entry) row[entry] = 1 + pick(random, 12);
  }
  if (emptyEnds) table.entries[0][0] = table.entries[255][0] = 0;
  return table;
}

// Equal levels, signed zeros, non-finite levels and neighbours.
const std::vector<float> kTestLevels = {0.5f,      0.0f,      -0.0f, 0.5f, -0.25f,
                                        NAN,       INFINITY,  -INFINITY, 0.999f,
                                        std::nextafter(0.5f, 1.0f)};

TEST(CellSweepTest, MatchesThePlainSweepBitForBitOnRandomAndNonFiniteGrids) {
  std::mt19937 random(20261222);
  struct Case {
    int32_t nx, ny, nz;
    int specialShare;    // one value in specialShare is special (0: none)
    bool emptyEnds;      // rows 1 and 256 list no edge
    bool oddEdges;       // edges along no single axis, and edges from a corner to itself
    int oddAxes;         // 1: coordinates with signed zeros, 2: and an infinity
    bool ramp = false;   // values rising along k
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
                                    << c.specialShare << (c.emptyEnds ? " skipping" : "")
                                    << (c.oddEdges ? " odd edges" : "")
                                    << " odd axes " << c.oddAxes << (c.ramp ? " ramp" : ""));
    TestGrid grid(c.nx, c.ny, c.nz, 1.0f, 0.125f);
    if (c.oddAxes >= 1) {
      grid.x[0] = -0.0f;
      grid.y[1] = 0.0f;
      grid.z[0] = -0.0f;
    }
    if (c.oddAxes == 2) grid.z[size_t(c.nz - 1)] = INFINITY;
    fillValues(grid, random, c.specialShare, c.ramp);
    EdgeEnds edges = fixedEdges();
    if (c.oddEdges) {
      edges.corners[1][0] = 1, edges.corners[1][1] = 7;   // across the cell
      edges.corners[2][0] = 4, edges.corners[2][1] = 4;   // a corner to itself
      edges.corners[5][0] = 2, edges.corners[5][1] = 8;
    }
    const CaseTable table = randomTable(random, c.emptyEnds);
    Levels levels(kTestLevels);
    Recorder recorder;
    int32_t failedLevel = 0;
    ASSERT_EQ(CellSweep(grid.grid, table, edges, levels.list, recorder, failedLevel), 0);
    expectSameVertices(recorder.vertices, referenceSweep(grid.grid, table, edges, kTestLevels));
  }
}

// Slabs are swept last to first, as workers may finish, each numbering on from the running sum
// of the counts of the slabs before it; joined first to last they must be the whole sweep.
TEST(CellSweepTest, SlabsOverAnyPartitionJoinIntoTheWholeSweep) {
  std::mt19937 random(20270104);
  struct Case {
    int32_t nx, ny, nz;
    bool emptyEnds;
  };
  const Case cases[] = {{1, 3, 4, true},  {2, 3, 4, true},    {2, 2, 2, false}, {3, 3, 7, true},
                        {4, 2, 5, false}, {5, 3, 600, true},  {7, 4, 9, true}};
  for (const Case& c : cases) {
    TestGrid grid(c.nx, c.ny, c.nz, 1.0f, 0.125f);
    fillValues(grid, random, 5, false);
    const CaseTable table = randomTable(random, c.emptyEnds);
    const EdgeEnds edges = fixedEdges();
    const int64_t layerCount = c.nx - 1;
    const int64_t rowsPerLayer = c.ny - 1;
    const int64_t rowCount = layerCount * rowsPerLayer;
    ASSERT_EQ(CellRowCount(grid.grid), rowCount);

    Levels whole(kTestLevels);
    Recorder wholeSweep;
    int32_t failedLevel = 0;
    ASSERT_EQ(CellSweep(grid.grid, table, edges, whole.list, wholeSweep, failedLevel),
              0);

    // Each partition as its slab bounds in rows: one slab, a slab per layer, a slab per row, empty
    // slabs at both ends and outside the grid, and random cuts inside layers, where repeated cuts
    // give empty slabs.
    std::vector<std::vector<int64_t>> partitions = {
        {0, rowCount}, {-3, -1, 0, 0, rowCount, rowCount, rowCount + 1, rowCount + 3}};
    std::vector<int64_t> everyLayer, everyRow;
    for (int64_t i = 0; i <= layerCount; ++i) everyLayer.push_back(i * rowsPerLayer);
    for (int64_t r = 0; r <= rowCount; ++r) everyRow.push_back(r);
    partitions.push_back(everyLayer);
    partitions.push_back(everyRow);
    for (int draw = 0; draw < 4; ++draw) {
      std::vector<int64_t> bounds = {0, rowCount};
      for (int cut = pick(random, 4); cut > 0; --cut)
        bounds.push_back(pick(random, int(rowCount) + 1));
      std::sort(bounds.begin(), bounds.end());
      partitions.push_back(bounds);
    }

    for (const std::vector<int64_t>& bounds : partitions) {
      SCOPED_TRACE(testing::Message() << c.nx << " x " << c.ny << " x " << c.nz << " in "
                                      << testing::PrintToString(bounds));
      const size_t slabCount = bounds.size() - 1;
      std::vector<std::vector<int64_t>> firstNumbers(slabCount);
      std::vector<int64_t> running(kTestLevels.size(), 1);
      for (size_t slab = 0; slab < slabCount; ++slab) {
        firstNumbers[slab] = running;
        CountRowVertices(grid.grid, table, edges, whole.list, bounds[slab], bounds[slab + 1],
                         running.data());
      }
      EXPECT_EQ(running, whole.counters);

      std::vector<std::vector<Vertex>> slabVertices(slabCount);
      for (size_t slab = slabCount; slab-- > 0;) {
        Levels levels(kTestLevels);
        std::copy(firstNumbers[slab].begin(), firstNumbers[slab].end(), levels.counters.begin());
        Recorder recorder;
        ASSERT_EQ(SweepRows(grid.grid, table, edges, levels.list, bounds[slab], bounds[slab + 1],
                            recorder, failedLevel),
                  0);
        // The counters after the slab are where the count put the next slab's first numbers.
        EXPECT_EQ(levels.counters, slab + 1 < slabCount ? firstNumbers[slab + 1] : running)
            << "slab " << slab;
        slabVertices[slab] = std::move(recorder.vertices);
      }
      std::vector<Vertex> joined;
      for (const std::vector<Vertex>& vertices : slabVertices)
        joined.insert(joined.end(), vertices.begin(), vertices.end());
      expectSameVertices(joined, wholeSweep.vertices);
    }
  }
}

}  // namespace

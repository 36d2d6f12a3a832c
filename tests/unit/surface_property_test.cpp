// The sweep with the shipped case table on a real surface: the welded mesh of a sphere must be a
// closed, consistently oriented surface of genus 0 enclosing the sphere's volume. A wrong corner
// or edge numbering passes hand-made byte tests written from the same reading, but not this.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "conversion/cell_sweep.h"
#include "conversion/input_tables.h"
#include "support/scratch_dir.h"
#include "support/test_run.h"

// The units these tests drive, as one run holds them.
static Units& units = TestUnits();

namespace {

struct Point {
  float x, y, z;
};

struct Collected {
  std::vector<Point> points;
  int operator()(int32_t, int64_t vertexNumber, float x, float y, float z) {
    EXPECT_EQ(vertexNumber, int64_t(points.size()) + 1);
    points.push_back({x, y, z});
    return 0;
  }
};

// The bits of a vertex: two vertices weld only when their coordinates are identical.
using Key = std::tuple<uint32_t, uint32_t, uint32_t>;
Key keyOf(const Point& p) {
  uint32_t bits[3];
  std::memcpy(&bits[0], &p.x, 4);
  std::memcpy(&bits[1], &p.y, 4);
  std::memcpy(&bits[2], &p.z, 4);
  return {bits[0], bits[1], bits[2]};
}

struct SphereCase {
  const char* name;
  int32_t pointsPerAxis;
  float radius;
  float centre[3];
  double volumeTolerance;   // relative; the polyhedron lies inside the sphere, coarser is smaller
};

TEST(SurfacePropertyTest, SphereMeshIsClosedOrientedAndEnclosesItsVolume) {
  ScratchDir dir;
  dir.write("matcon.dat", ReadWholeFile(ISOMESH_SOURCE_DIR "/data/matcon.dat"));
  CaseTable table;
  Failure failure;
  ASSERT_EQ(LoadCaseTable(units, table, failure), 0);
  EdgeEnds edges;
  FillEdgeEnds(edges);

  const SphereCase cases[] = {
      {"centred", 40, 0.7f, {0.0f, 0.0f, 0.0f}, 0.02},
      {"off centre", 40, 0.55f, {0.13f, -0.21f, 0.07f}, 0.02},
      {"coarse", 12, 0.8f, {0.05f, 0.0f, -0.1f}, 0.05},
  };
  for (const SphereCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Points at -1 + n·h by running sums, as the loader builds them; values the distance from
    // the centre, so the inside of the sphere is below the level.
    const int32_t n = c.pointsPerAxis;
    const float h = 2.0f / float(n - 1);
    std::vector<float> axis;
    float running = -1.0f;
    for (int32_t index = 0; index < n; ++index, running += h) axis.push_back(running);
    std::vector<float> values;
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = 0; j < n; ++j)
        for (int32_t k = 0; k < n; ++k) {
          double dx = axis[i] - c.centre[0], dy = axis[j] - c.centre[1], dz = axis[k] - c.centre[2];
          values.push_back(float(std::sqrt(dx * dx + dy * dy + dz * dz)));
          // A vertex on a grid point would make triangles collapse when welded.
          ASSERT_NE(values.back(), c.radius);
        }
    ScalarGrid grid;
    grid.NP = n * n * n;
    grid.nx = grid.ny = grid.nz = n;
    grid.x = grid.y = grid.z = axis.data();
    grid.f = values.data();
    grid.valueCapacity = grid.NP;

    float level = c.radius;
    int64_t counter = 0;
    LevelList levels;
    levels.count = 1;
    levels.values = &level;
    levels.vertexCounters = &counter;
    Collected collected;
    int32_t failedLevel = 0;
    ASSERT_EQ(CellSweep(grid, table, edges, levels, collected, failedLevel), 0);
    ASSERT_EQ(counter, int64_t(collected.points.size()) + 1);
    ASSERT_EQ(collected.points.size() % 3, 0u);
    ASSERT_GT(collected.points.size(), 0u);

    std::map<Key, int> welded;
    std::vector<int> ids;
    for (const Point& p : collected.points)
      ids.push_back(welded.emplace(keyOf(p), int(welded.size())).first->second);

    // Each directed edge once: then every undirected edge has exactly two triangles, which
    // run along it in opposite directions.
    std::set<std::pair<int, int>> directed;
    int64_t duplicated = 0, degenerate = 0;
    double volume = 0;
    for (size_t first = 0; first < ids.size(); first += 3) {
      int corner[3] = {ids[first], ids[first + 1], ids[first + 2]};
      if (corner[0] == corner[1] || corner[1] == corner[2] || corner[0] == corner[2]) ++degenerate;
      for (int side = 0; side < 3; ++side)
        duplicated += !directed.insert({corner[side], corner[(side + 1) % 3]}).second;
      const Point& a = collected.points[first];
      const Point& b = collected.points[first + 1];
      const Point& d = collected.points[first + 2];
      volume += (double(a.x) * (double(b.y) * d.z - double(b.z) * d.y) -
                 double(a.y) * (double(b.x) * d.z - double(b.z) * d.x) +
                 double(a.z) * (double(b.x) * d.y - double(b.y) * d.x)) /
                6.0;
    }
    EXPECT_EQ(degenerate, 0);
    EXPECT_EQ(duplicated, 0);
    int64_t unmatched = 0;
    for (const auto& [from, to] : directed) unmatched += directed.count({to, from}) == 0;
    EXPECT_EQ(unmatched, 0);

    int64_t vertexCount = int64_t(welded.size());
    int64_t edgeCount = int64_t(directed.size()) / 2;
    int64_t faceCount = int64_t(ids.size()) / 3;
    EXPECT_EQ(vertexCount - edgeCount + faceCount, 2);

    const double expected = 4.0 / 3.0 * M_PI * double(c.radius) * c.radius * c.radius;
    EXPECT_NEAR(std::fabs(volume), expected, c.volumeTolerance * expected);
    // The shipped table winds its triangles clockwise seen from above the level, so the signed
    // volume of a surface around values below it comes out negative. A mirrored corner
    // numbering would close the surface all the same but wind it the other way.
    EXPECT_LT(volume, 0.0);
  }
}

}  // namespace

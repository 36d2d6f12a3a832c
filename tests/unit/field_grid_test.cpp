// The grid rebuilt from a field file: the exact point counts, the running coordinates and the
// reading of the header and the values.
#include "conversion/field_grid.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "conversion/run.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "support/test_run.h"

// The units these tests drive, as one run holds them.
static Units& units = TestUnits();

namespace {

constexpr int32_t kNoCount = std::numeric_limits<int32_t>::min();

int32_t countFor(float e, float h) { return AxisPointCount(e, ReciprocalSpacing(h)); }

// The same three steps in a narrower format, or with a division: what a careless port computes.
int32_t countInFloat(float e, float h) {
  volatile float r = 1.0f / h;
  volatile float q = (2.0f * e) * r;
  volatile float u = q + 1.0f;
  return int32_t(u);
}
int32_t countInDouble(float e, float h) {
  volatile double r = 1.0 / double(h);
  volatile double q = (2.0 * double(e)) * r;
  volatile double u = q + 1.0;
  return int32_t(u);
}
int32_t countByDivision(float e, float h) {
  volatile long double q = (2.0L * e) / h;
  volatile long double u = q + 1.0L;
  return int32_t(u);
}


TEST(AxisPointCountTest, CountsFollowTheExtendedSteps) {
  enum class Other { Float, Double, Division };
  struct Case {
    float e, h;
    int32_t count;
    Other other;
    int32_t otherCount;   // why the rule is exactly these steps in this format
  };
  const Case cases[] = {
      {1.0f, 0.1f, 20, Other::Float, 21},
      {1.0f, 0.25f, 9, Other::Double, 9},
      {0.05f, 0.1f, 2, Other::Float, 2},
      {1.47f, 0.49f, 7, Other::Double, 6},
      {0.57f, 0.095f, 12, Other::Double, 13},
      {0.57f, 0.095f, 12, Other::Division, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.e << " / " << c.h);
    EXPECT_EQ(countFor(c.e, c.h), c.count);
    int32_t other = c.other == Other::Float    ? countInFloat(c.e, c.h)
                    : c.other == Other::Double ? countInDouble(c.e, c.h)
                                               : countByDivision(c.e, c.h);
    EXPECT_EQ(other, c.otherCount);
  }
}

TEST(AxisPointCountTest, TheTableUsesTheValuesTheReaderProduces) {
  EXPECT_EQ(double(0.1f), 0.100000001490116119384765625);
  EXPECT_EQ(double(0.05f), 0.0500000007450580596923828125);
  EXPECT_EQ(double(1.47f), 1.4700000286102294921875);
  EXPECT_EQ(double(0.49f), 0.4900000095367431640625);
  EXPECT_EQ(double(0.57f), 0.569999992847442626953125);
  EXPECT_EQ(double(0.095f), 0.0949999988079071044921875);
}

TEST(AxisPointCountTest, WorkedRowRoundsEachStep) {
  long double r = ReciprocalSpacing(0.1f);
  // 1 / 0.100000001490116119384765625 to 64 bits: just below 10, where single precision gives 10.
  EXPECT_LT(r, 10.0L);
  EXPECT_EQ(r, 1.0L / 0.100000001490116119384765625L);
  EXPECT_EQ(float(1.0f / 0.1f), 10.0f);
}

TEST(AxisPointCountTest, DegenerateAxes) {
  struct Case {
    float e, h;
    int32_t count;
  };
  const Case cases[] = {
      {0.0f, 0.1f, 1},              // one point, at -0
      {-0.01f, 0.1f, 0},            // u = 0.8 truncates to 0
      {-1.0f, 0.1f, -18},
      {1.0f, -0.1f, -18},
      {1.0f, 0.0f, kNoCount},       // infinite reciprocal and product
      {0.0f, 0.0f, kNoCount},       // 0 times infinity is not a number
      {-1.0f, 0.0f, kNoCount},
      {3.0e38f, 1.0e-30f, kNoCount},   // far beyond 32 bits
      {1.1e9f, 1.0f, kNoCount},        // 2.2e9 + 1 is beyond 32 bits
      {1.1e9f, -1.0f, kNoCount},       // and so is its negative
      {std::numeric_limits<float>::quiet_NaN(), 0.1f, kNoCount},
      {std::numeric_limits<float>::infinity(), 0.1f, kNoCount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.e << " / " << c.h);
    EXPECT_EQ(countFor(c.e, c.h), c.count);
  }
}

TEST(AxisPointCountTest, LimitsOfTheThirtyTwoBitRange) {
  // 2e + 1 with e exact in single precision and h = 1: the truncation stays inside the range.
  EXPECT_EQ(countFor(1073741696.0f, 1.0f), 2147483393);
  EXPECT_EQ(countFor(-1073741824.0f, 1.0f), -2147483647);
  EXPECT_EQ(countFor(1073741824.0f, 1.0f), kNoCount);   // 2147483649
  // u = 2147483647.5 truncates to the highest integer; one more is outside.
  EXPECT_EQ(AxisPointCount(1073741824.0f, 2147483646.5L / 2147483648.0L), 2147483647);
  EXPECT_EQ(AxisPointCount(1073741824.0f, 2147483647.5L / 2147483648.0L), kNoCount);
}

uint32_t bitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

constexpr char kFieldName[kNameCharacters] = {'f', 'i', 'e', 'l', 'd', '.', 't', 'x', 't',
                                              ' ', ' ', ' ', ' ', ' ', ' '};

std::string header(const std::string& np, const std::string& extents, const std::string& h) {
  return np + "\r\n" + extents + "\r\n" + h + "\r\nvalues follow\r\n";
}
std::string valueRecords(int count, int first = 1) {
  std::string records;
  for (int n = first; n < first + count; ++n) records += std::to_string(n) + "\r\n";
  return records;
}

// Loads bytes as the field file of a scratch directory, in this process.
struct FieldFileTest : ::testing::Test {
  ScratchDir dir;
  ScalarGrid grid;
  void load(const std::string& bytes) {
    dir.write("field.txt", bytes);
    Failure failure;
    ASSERT_EQ(LoadFieldFile(units, kFieldName, grid, ParallelPlan{}, failure), 0) << failure.errorNumber;
  }
  std::vector<float> values() const {
    return std::vector<float>(grid.f, grid.f + grid.valueCapacity);
  }
  void TearDown() override { ReleaseScalarGrid(grid); }
  // Loads in a child that must fail; returns its diagnostic.
  RunResult failingLoad(const std::string& bytes, rlim_t addressSpaceBytes = 0) {
    dir.write("isomesh.msg", ReadWholeFile(ISOMESH_MESSAGE_FILE));
    dir.write("field.txt", bytes);
    return RunInChild([addressSpaceBytes] {
      // The units' table is made before the limit: under the sanitizers, whose reserved memory
      // counts against it, no new mapping fits in the limit at all.
      if (OpenUnit(units, 50, "field.txt", OpenStatus::Old) == 0) (void)CloseUnit(units, 50);
      if (addressSpaceBytes != 0) {
        struct rlimit limit = {addressSpaceBytes, addressSpaceBytes};
        setrlimit(RLIMIT_AS, &limit);
      }
      ScalarGrid grid;
      Failure failure;
      if (LoadFieldFile(units, kFieldName, grid, ParallelPlan{}, failure) != 0)
        failRun(units, TestMessages(), failure);
    });
  }
};

TEST_F(FieldFileTest, TwoByTwoByTwoExample) {
  load(header("8", "0.5 0.5 0.5", "1.0") + valueRecords(8));
  EXPECT_EQ(grid.NP, 8);
  EXPECT_EQ(grid.nx, 2);
  EXPECT_EQ(grid.ny, 2);
  EXPECT_EQ(grid.nz, 2);
  for (const float* axis : {grid.x, grid.y, grid.z}) {
    EXPECT_EQ(axis[0], -0.5f);
    EXPECT_EQ(axis[1], 0.5f);
  }
  EXPECT_EQ(values(), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(FieldFileTest, RecordLayouts) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<float> values;
  };
  const Case cases[] = {
      {"a value record gives its first value", header("2", "0.5 0 0", "1.0") + "1.5 2.5\r\n3\r\n",
       {1.5f, 3.0f}},
      {"surplus records are never read", header("2", "0.5 0 0", "1.0") + "1\r\n2\r\nthree\r\n",
       {1, 2}},
      {"the rest of the NP record is ignored",
       "2 9 9 9\r\n0.5 0 0\r\n1.0\r\n\r\n4\r\n5\r\n", {4, 5}},
      {"a, b and c may span records", "2\r\n0.5\r\n0,0\r\n1.0 7\r\nskip 1 2\r\n6\r\n7\r\n", {6, 7}},
      {"a null value leaves the point at 0", header("2", "0.5 0 0", "1.0") + ",\r\n8\r\n", {0, 8}},
      {"a larger NP leaves storage unfilled", header("4", "0.5 0 0", "1.0") + valueRecords(2),
       {1, 2, 0, 0}},
      {"a smaller NP still gets room for every point",
       header("1", "0.5 0.5 0.5", "1.0") + valueRecords(8), {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.bytes);
    EXPECT_EQ(values(), c.values);
    ReleaseScalarGrid(grid);
  }
}

TEST_F(FieldFileTest, AxesWithoutPointsReadNoValue) {
  struct Case {
    const char* extents;
    const char* h;
    int32_t nx, ny, nz;
  };
  const Case cases[] = {
      {"1.0 1.0 1.0", "0", kNoCount, kNoCount, kNoCount},
      {"1.0 1.0 0", "0", kNoCount, kNoCount, kNoCount},
      {"1.0 1.0 1.0", "-0.1", -18, -18, -18},
      {"1.0 -1.0 1.0", "0.1", 20, -18, 20},
      {"1.0 -0.01 1.0", "0.1", 20, 0, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.extents << " / " << c.h);
    load(header("8000", c.extents, c.h) + "not a number\r\n");   // never read
    EXPECT_EQ(grid.nx, c.nx);
    EXPECT_EQ(grid.ny, c.ny);
    EXPECT_EQ(grid.nz, c.nz);
    EXPECT_EQ(grid.x, nullptr);
    EXPECT_EQ(values(), std::vector<float>(8000, 0.0f));
    ReleaseScalarGrid(grid);
  }
}

TEST_F(FieldFileTest, CoordinatesAreRunningSingleSums) {
  load(header("20", "1.0 0 0", "0.1") + valueRecords(20));
  ASSERT_EQ(grid.nx, 20);
  ASSERT_EQ(grid.ny, 1);
  EXPECT_EQ(bitsOf(grid.x[0]), bitsOf(-1.0f));
  EXPECT_EQ(double(grid.x[1]), -0.89999997615814208984375);
  EXPECT_EQ(double(grid.x[2]), -0.7999999523162841796875);
  EXPECT_EQ(double(grid.x[10]), 7.450580596923828125E-8);   // -a + 10·h would give 0
  EXPECT_EQ(double(grid.x[19]), 0.900000154972076416015625);
  EXPECT_EQ(bitsOf(grid.y[0]), bitsOf(-0.0f));                // a zero half-extent: one point at -0
  EXPECT_EQ(bitsOf(grid.z[0]), bitsOf(-0.0f));
}

TEST_F(FieldFileTest, PerAxisCoordinatesMatchThePointByPointWalk) {
  // The point-by-point rule: X advanced after each run of j, Y reset per i and advanced per j, Z
  // reset per j and advanced per k.
  struct Case {
    const char* extents;
    const char* h;
    float a, b, c, spacing;
  };
  const Case cases[] = {
      {"1.0 0.7 0.3", "0.1", 1.0f, 0.7f, 0.3f, 0.1f},
      {"0.57 0.33 0.8", "0.095", 0.57f, 0.33f, 0.8f, 0.095f},
      {"0.5 1.0 0.6666667", "0.3333333", 0.5f, 1.0f, 0.6666667f, 0.3333333f},
      {"0.1 0.2333333 0.3", "0.03333333", 0.1f, 0.2333333f, 0.3f, 0.03333333f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.extents << " / " << c.h);
    long double r = ReciprocalSpacing(c.spacing);
    int32_t nx = AxisPointCount(c.a, r), ny = AxisPointCount(c.b, r), nz = AxisPointCount(c.c, r);
    load(header(std::to_string(nx * ny * nz), c.extents, c.h) + valueRecords(nx * ny * nz));
    ASSERT_EQ(grid.nx, nx);
    ASSERT_EQ(grid.ny, ny);
    ASSERT_EQ(grid.nz, nz);
    int64_t p = 0, mismatches = 0;
    float X = -c.a;
    for (int i = 0; i < nx; ++i) {
      float Y = -c.b;
      for (int j = 0; j < ny; ++j) {
        float Z = -c.c;
        for (int k = 0; k < nz; ++k) {
          mismatches += bitsOf(grid.x[i]) != bitsOf(X) || bitsOf(grid.y[j]) != bitsOf(Y) ||
                        bitsOf(grid.z[k]) != bitsOf(Z) || grid.f[p] != float(p + 1);
          Z = Z + c.spacing;
          ++p;
        }
        Y = Y + c.spacing;
      }
      X = X + c.spacing;
    }
    EXPECT_EQ(mismatches, 0);
    ReleaseScalarGrid(grid);
  }
}

TEST_F(FieldFileTest, MissingSkipRecordRunsOutOfValues) {
  // The skip takes the first value, every later one lands a point early, and the last point
  // meets the end of the file: no twelfth record begins after the 3 + 8 there are.
  RunResult result = failingLoad("8\r\n0.5 0.5 0.5\r\n1.0\r\n" + valueRecords(8));
  EXPECT_EQ(result.exitStatus, 4);
  EXPECT_NE(result.standardError.find("End of file"), std::string::npos) << result.standardError;
  EXPECT_NE(result.standardError.find("FILE=field.txt, UNIT=50 RECORD=11,"), std::string::npos)
      << result.standardError;
}

TEST_F(FieldFileTest, FailuresEndTheRun) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* diagnostic;
  };
  const Case cases[] = {
      {"end of file in the header", "8\r\n0.5 0.5\r\n", "End of file"},
      {"end of file at the skipped record", "8\r\n0.5 0.5 0.5\r\n1.0\r\n", "End of file"},
      {"a malformed value", header("2", "0.5 0 0", "1.0") + "1\r\nx\r\n", "UNIT=50"},
      {"a grid beyond memory", header("8", "100 100 100", "0.01"), "Not enough memory"},
      {"a point count beyond 64 bits", header("8", "3e4 3e4 3e4", "1e-4"), "Not enough memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult result = failingLoad(c.bytes);
    EXPECT_EQ(result.exitStatus, 4);
    EXPECT_NE(result.standardError.find(c.diagnostic), std::string::npos) << result.standardError;
  }
}

TEST_F(FieldFileTest, MemoryErrorNamesNoUnit) {
  // 100 million values do not fit an address space of 256 MiB: the size is refused before any
  // page is touched.
  RunResult result = failingLoad(header("100000000", "0.5 0.5 0.5", "1.0"), 256u << 20);
  EXPECT_EQ(result.exitStatus, 4);
  EXPECT_NE(result.standardError.find("Not enough memory for the tables of the run."),
            std::string::npos)
      << result.standardError;
  EXPECT_EQ(result.standardError.find("UNIT"), std::string::npos) << result.standardError;
}

TEST_F(FieldFileTest, MissingFileFailsOnUnitFifty) {
  RunResult result = RunInChild([this] {
    dir.write("isomesh.msg", ReadWholeFile(ISOMESH_MESSAGE_FILE));
    ScalarGrid grid;
    Failure failure;
    if (LoadFieldFile(units, kFieldName, grid, ParallelPlan{}, failure) != 0) failRun(units, TestMessages(), failure);
  });
  EXPECT_EQ(result.exitStatus, 4);
  EXPECT_NE(result.standardError.find("does not exist, FILE=field.txt, UNIT=50"),
            std::string::npos)
      << result.standardError;
}

}  // namespace

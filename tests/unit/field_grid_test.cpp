// The grid rebuilt from a field file: the exact point counts, the running coordinates and the
// reading of the header and the values.
#include "conversion/field_grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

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

}  // namespace

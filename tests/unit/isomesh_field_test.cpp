// The field generator: its number texts, the spacing that gives exactly N points by the
// program's count rule, and generated files read back through the program's own field loader.
#include "../../tools/field/field_generator.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "conversion/field_grid.h"
#include "support/scratch_dir.h"
#include "support/test_run.h"

// The units these tests drive, as one run holds them.
static Units& units = TestUnits();

namespace {

std::string formatted(double value, int digits) {
  char text[fieldgen::kMaxNumberBytes];
  // FormatSignificant returns the length it wrote. As an argument it finishes before the string
  // constructor runs, so text is filled by the time it is copied, and no terminator is needed.
  return std::string(text, fieldgen::FormatSignificant(value, digits, text));
}

// The sink handed to WriteFieldFile. Callers read bytes from their own object afterwards, so the
// writer has to work on that object and not on a copy. Returning true reports each block as taken.
struct StringEmit {
  std::string bytes;
  int blocks = 0;
  bool operator()(const char* block, size_t byteCount) {
    bytes.append(block, byteCount);
    ++blocks;
    return true;
  }
};

std::string generated(fieldgen::FieldShape shape, int32_t n, size_t blockBytes = 1 << 16) {
  fieldgen::FieldRequest request;
  request.shape = shape;
  request.pointsPerAxis = n;
  StringEmit emit;
  // EXPECT rather than ASSERT, because a fatal assertion can only stand in a function returning
  // void. After a failure the caller still gets whatever bytes were collected.
  EXPECT_TRUE(fieldgen::WriteFieldFile(request, blockBytes, emit));
  return emit.bytes;
}

// The records of a text with CR LF line ends; a lone LF or CR fails the test.
std::vector<std::string> records(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A text that ends in CR LF stops here with start equal to its size, so no empty record is added
  // at the end.
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << "unterminated last record";
    // The EXPECT above does not leave the function, so this break keeps npos out of the arithmetic
    // below.
    if (end == std::string::npos) break;
    std::string line = text.substr(start, end - start);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    lines.push_back(line);
    start = end + 2;
  }
  return lines;
}

TEST(FieldGeneratorTest, ValuesTakeSevenSignificantDigitsInEachNotation) {
  struct Case {
    double value;
    const char* text;
  };
  // Rounding can add a digit in front of the point, and the text still has seven: 9.99999996
  // becomes 10.00000. When all seven stand before the point, ".0" follows, as in 1234567.0. Small
  // values stay in plain notation at 1.2E-05 and take an exponent at 1.2E-06, while -1e-15 becomes
  // 0.0 and loses its sign.
  const Case cases[] = {
      {0.5, "0.5000000"},          {1.7320508075688772, "1.732051"},
      {-0.87654321, "-0.8765432"}, {0.000123456789, "0.0001234568"},
      {0.0000123456789, "0.00001234568"}, {1.23456789e-6, "1.234568E-06"},
      {9.99999996, "10.00000"},    {0.099999996, "0.1000000"},
      {1234567.4, "1234567.0"},    {123456.78, "123456.8"},
      {-2.5e-9, "-2.500000E-09"},  {0.0, "0.0"},
      {-1e-15, "0.0"},             {0.99999994, "0.9999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(formatted(c.value, fieldgen::kValueDigits), c.text);
  }
}

// The seven-digit text is the value correctly rounded (checked with the library's exact
// conversion), and the nine-digit text brings every float back exactly: the spacing relies on it.
TEST(FieldGeneratorTest, TextsRoundCorrectlyAndNineDigitsRoundTrip) {
  // The bit patterns of positive floats rise with their values, so counting through them as
  // integers walks from 1e-5 to 1e6 across all the exponents between. The step of 7919 picks about
  // 38,800 floats, each tried with both signs.
  const uint32_t low = std::bit_cast<uint32_t>(1.0e-5f), high = std::bit_cast<uint32_t>(1.0e6f);
  for (uint32_t bits = low; bits < high; bits += 7919) {
    float value = std::bit_cast<float>(bits);
    for (float signedValue : {value, -value}) {
      std::string nine = formatted(signedValue, fieldgen::kSpacingDigits);
      // The generator's own reader and the library's must both give back the identical float, so
      // the comparison is exact.
      ASSERT_EQ(fieldgen::ReadAsFieldValue(nine.data(), nine.size()), signedValue) << nine;
      ASSERT_EQ(std::strtof(nine.c_str(), nullptr), signedValue) << nine;

      std::string seven = formatted(signedValue, fieldgen::kValueDigits);
      double written = std::strtod(seven.c_str(), nullptr);
      // The place value of the seventh digit, taken from the written number: for 1.732051 it is
      // 10^(0 - 6), so the text may be off by at most 0.0000005. The factor 1 + 1e-9 below allows
      // for rounding in this double arithmetic when a value lies almost halfway.
      double unit = std::pow(10.0, std::floor(std::log10(std::fabs(written))) - 6);
      ASSERT_LE(std::fabs(written - double(signedValue)), unit / 2 * (1 + 1e-9)) << seven;
    }
  }
}

TEST(FieldGeneratorTest, SpacingGivesExactlyNPointsByTheCountRule) {
  for (int32_t n : {2, 3, 4, 7, 10, 11, 21, 100, 101, 128, 160, 255, 256, 257, 512, 1000, 1290}) {
    SCOPED_TRACE(n);
    fieldgen::Spacing spacing;
    ASSERT_TRUE(fieldgen::ChooseSpacing(n, spacing));
    // The count for a half-extent of 1 goes through the program's own functions, so a change to
    // its count rule shows up here.
    EXPECT_EQ(AxisPointCount(1.0f, ReciprocalSpacing(spacing.h)), n);
    std::string text(spacing.text, spacing.textLength);
    // The file carries the text and not the float. If the two differed, the loader could count a
    // different number of points from the one just checked.
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), spacing.h) << text;
    // n points leave n - 1 gaps over the length 2 from -1 to 1: 11 points give about 0.2. The
    // match is only approximate, since the exact count above matters more than the exact quotient.
    EXPECT_NEAR(spacing.h, 2.0 / (n - 1), 1e-5 * spacing.h);
  }
}

TEST(FieldGeneratorTest, FileLayoutHoldsHeaderAndOneValuePerRecord) {
  const int32_t n = 4;
  std::vector<std::string> lines = records(generated(fieldgen::FieldShape::Sphere, n));
  // Four header records come before the values: the point count, the half-extents, the spacing and
  // a title. For n = 4 that makes 4 + 64 = 68.
  ASSERT_EQ(lines.size(), size_t(4 + n * n * n));
  EXPECT_EQ(lines[0], "64");
  EXPECT_EQ(lines[1], "1.0 1.0 1.0");
  fieldgen::Spacing spacing;
  ASSERT_TRUE(fieldgen::ChooseSpacing(n, spacing));
  EXPECT_EQ(lines[2], std::string(spacing.text, spacing.textLength));
  EXPECT_FALSE(lines[3].empty());
  EXPECT_EQ(lines[4], "1.732051");   // the corner (-1, -1, -1)
  float axis[n];
  fieldgen::AxisCoordinates(spacing.h, n, axis);
  // The last coordinate is a sum of rounded steps and need not be exactly 1, so the expected
  // distance is worked out from it and not from the ideal corner.
  double last = axis[n - 1];
  EXPECT_EQ(lines.back(), formatted(std::sqrt(3 * last * last), fieldgen::kValueDigits));
}

TEST(FieldGeneratorTest, BytesDoNotDependOnTheBlockSize) {
  for (auto shape : {fieldgen::FieldShape::Sphere, fieldgen::FieldShape::Gyroid,
                     fieldgen::FieldShape::Noise}) {
    SCOPED_TRACE(fieldgen::ShapeName(shape));
    // 17 points per axis give 4913 values, far more than 256 bytes can hold, so the small block
    // size splits the output many times.
    EXPECT_EQ(generated(shape, 17, 256), generated(shape, 17, fieldgen::kDefaultBlockBytes));
  }
}

TEST(FieldGeneratorTest, NoiseIsUniformInTheUnitInterval) {
  std::vector<std::string> lines = records(generated(fieldgen::FieldShape::Noise, 40));
  // The count of values below 0.5 has a standard deviation of sqrt(64000 * 0.5 * 0.5), about
  // 126.5; five times that gives the tolerance used below.
  int below = 0;
  for (size_t line = 4; line < lines.size(); ++line) {
    double value = std::strtod(lines[line].c_str(), nullptr);
    // The range is checked on the rounded text, so a draw just under 1 that was written as
    // 1.000000 would fail here.
    ASSERT_TRUE(value >= 0 && value < 1) << lines[line];
    below += value < 0.5;
  }
  // 64000 draws: half below 0.5 within five standard deviations (about 630).
  EXPECT_NEAR(below, 32000, 630);
}

// The program's own loader reads every generated file into the grid asked for, cubic or not,
// whose coordinates are the generator's running sums and whose values are the written texts.
TEST(FieldGeneratorTest, TheFieldLoaderReadsGeneratedFilesExactly) {
  struct Grid {
    const char* text;
    int32_t nx, ny, nz;
  };
  // The longest axis is x, y or z in turn, and two axes tie in 8x8x3, so exchanged axes or an
  // extent given to the wrong one would show. 600x64x64 has 2,457,600 points.
  const Grid grids[] = {{"9", 9, 9, 9}, {"13x5x7", 13, 5, 7}, {"4x11x6", 4, 11, 6},
                        {"5x5x12", 5, 5, 12}, {"8x8x3", 8, 8, 3}, {"600x64x64", 600, 64, 64}};
  for (const Grid& g : grids) {
    for (auto shape : {fieldgen::FieldShape::Sphere, fieldgen::FieldShape::Gyroid,
                       fieldgen::FieldShape::Noise}) {
      // The large grid stands for the benchmark's; its sphere is enough.
      if (g.nx * g.ny * g.nz > 4096 && shape != fieldgen::FieldShape::Sphere) continue;
      SCOPED_TRACE(testing::Message() << g.text << " " << fieldgen::ShapeName(shape));
      fieldgen::FieldRequest request;
      request.shape = shape;
      ASSERT_TRUE(fieldgen::ParseGrid(g.text, request));
      StringEmit emit;
      ASSERT_TRUE(fieldgen::WriteFieldFile(request, 1 << 16, emit));
      ScratchDir dir;
      dir.write("field.txt", emit.bytes);
      char name[kNameCharacters];
      // The loader takes a blank-padded field without a terminator: 9 characters of name and 6
      // blanks. The memcpy length leaves out the literal's NUL.
      std::memset(name, ' ', sizeof name);
      std::memcpy(name, "field.txt", 9);
      ScalarGrid grid;
      Failure failure;
      ASSERT_EQ(LoadFieldFile(units, name, grid, ParallelPlan{}, failure), 0);
      ASSERT_EQ(grid.nx, g.nx);
      ASSERT_EQ(grid.ny, g.ny);
      ASSERT_EQ(grid.nz, g.nz);
      EXPECT_EQ(grid.NP, g.nx * g.ny * g.nz);
      fieldgen::GridLayout layout;
      // The layout is worked out again from the same request to get the expected counts and
      // extents. For 13x5x7 the spacing is about 2 / 12 = 0.1667, so the 5 points along y span
      // about 0.667 and its half-extent is near 0.333.
      ASSERT_TRUE(fieldgen::ChooseLayout(request, layout));
      const float* loaded[3] = {grid.x, grid.y, grid.z};
      for (int axis = 0; axis < 3; ++axis) {
        std::vector<float> coordinates(size_t(layout.counts[axis]));
        // Expected coordinates come from the same kind of repeated addition, because computing
        // each one as start plus index times spacing could round differently and break the exact
        // comparison.
        fieldgen::AxisCoordinates(layout.extents[axis].e, layout.spacing.h, layout.counts[axis],
                                  coordinates.data());
        for (int32_t index = 0; index < layout.counts[axis]; ++index)
          ASSERT_EQ(loaded[axis][index], coordinates[size_t(index)]) << axis << " " << index;
        // The axis runs nearly symmetric about 0: the longest from -1 to 1.
        const float last = coordinates.back();
        EXPECT_NEAR(last, layout.extents[axis].e, layout.spacing.h / 2) << axis;
      }
      std::vector<std::string> lines = records(emit.bytes);
      ASSERT_EQ(lines.size(), size_t(4 + grid.NP));
      for (int32_t point = 0; point < grid.NP; ++point) {
        // Point i stands on record 4 + i, so this also checks that the loader keeps the order of
        // the file.
        const std::string& text = lines[size_t(4 + point)];
        ASSERT_EQ(grid.f[point], fieldgen::ReadAsFieldValue(text.data(), text.size())) << text;
      }
      // The grid is loaded anew in each pass, so its arrays are given back before the next one.
      ReleaseScalarGrid(grid);
    }
  }
}

// Off the cube the sphere is the distance in the box scaled to [-1, 1] on every axis, and the
// gyroid has its four periods along every axis: the two ends of each axis hold the values of
// the cube's ends.
TEST(FieldGeneratorTest, ShapesSpanTheBoxOnEveryAxis) {
  fieldgen::FieldRequest request;
  request.shape = fieldgen::FieldShape::Sphere;
  ASSERT_TRUE(fieldgen::ParseGrid("9x3x5", request));
  StringEmit emit;
  ASSERT_TRUE(fieldgen::WriteFieldFile(request, 1 << 16, emit));
  std::vector<std::string> lines = records(emit.bytes);
  EXPECT_EQ(lines[1].substr(0, 4), "1.0 ");
  EXPECT_EQ(lines[3], "sphere field, 9x3x5 points from minus the half-extents in steps of the spacing");
  fieldgen::GridLayout layout;
  ASSERT_TRUE(fieldgen::ChooseLayout(request, layout));
  EXPECT_EQ(lines[1], "1.0 " + std::string(layout.extents[1].text, layout.extents[1].textLength) +
                          " " + std::string(layout.extents[2].text, layout.extents[2].textLength));
  // The corner (-1, -1, -1) of the scaled box, and its centre (0, 0, 0): point (5, 2, 3).
  EXPECT_NEAR(std::strtod(lines[4].c_str(), nullptr), std::sqrt(3.0), 1e-6);
  // z runs fastest and x slowest. Point (5, 2, 3) counts from 1, so its offset is 4 steps of 3 * 5
  // values, 1 step of 5 and 2 more: 67, the middle of the 135 values.
  EXPECT_NEAR(std::strtod(lines[size_t(4 + 4 * 15 + 1 * 5 + 2)].c_str(), nullptr), 0.0, 1e-6);
}

TEST(FieldGeneratorTest, LevelListsSpreadAroundEachShapesLevel) {
  // A single level is the shape's own and not the middle of the spread: the sphere gets 0.5,
  // although its eight levels below run from 0.3 to 0.8. Those stand 0.5 / 7 = 0.0714286 apart, so
  // the second is 0.3714286.
  EXPECT_EQ(fieldgen::LevelListText(fieldgen::FieldShape::Sphere, 1), "1\r\n0.5000000 sphere-1.msh\r\n");
  EXPECT_EQ(fieldgen::LevelListText(fieldgen::FieldShape::Gyroid, 1), "1\r\n0.0 gyroid-1.msh\r\n");
  EXPECT_EQ(fieldgen::LevelListText(fieldgen::FieldShape::Noise, 3),
            "3\r\n0.2500000 noise-1.msh\r\n0.5000000 noise-2.msh\r\n0.7500000 noise-3.msh\r\n");
  EXPECT_EQ(fieldgen::LevelListText(fieldgen::FieldShape::Sphere, 8),
            "8\r\n0.3000000 sphere-1.msh\r\n0.3714286 sphere-2.msh\r\n0.4428571 sphere-3.msh\r\n"
            "0.5142857 sphere-4.msh\r\n0.5857143 sphere-5.msh\r\n0.6571429 sphere-6.msh\r\n"
            "0.7285714 sphere-7.msh\r\n0.8000000 sphere-8.msh\r\n");
  // The longest name still fits the 15-character name field.
  std::string many = fieldgen::LevelListText(fieldgen::FieldShape::Gyroid, fieldgen::kMaxLevels);
  // The blank in front and the CR LF behind make sure the whole name is matched, not part of a
  // longer one.
  EXPECT_NE(many.find(" gyroid-9999.msh\r\n"), std::string::npos);
  EXPECT_EQ(std::string("gyroid-9999.msh").size(), size_t(kNameCharacters));
}

TEST(FieldGeneratorTest, ArgumentsAreCheckedStrictly) {
  struct Case {
    std::vector<const char*> arguments;
    bool accepted;
    const char* fieldFileName;
    int32_t levelCount;
  };
  // The arguments start at the shape, without a program name. Each axis takes 2 to 1290 points and
  // the level count 1 to 9999, with both ends tried from either side. Left out, the level count is
  // 1 and the file name is built from the shape and the grid text as given.
  const Case cases[] = {
      {{"sphere", "256"}, true, "sphere-256.txt", 1},
      {{"gyroid", "2", "8"}, true, "gyroid-2.txt", 8},
      {{"noise", "1290", "9999", "out/f.txt"}, true, "out/f.txt", 9999},
      {{"sphere", "600x64x64", "300"}, true, "sphere-600x64x64.txt", 300},
      {{"gyroid", "2x1290x2"}, true, "gyroid-2x1290x2.txt", 1},
      {{}, false, "", 0},
      {{"sphere"}, false, "", 0},
      {{"cube", "10"}, false, "", 0},
      {{"sphere", "1"}, false, "", 0},
      {{"sphere", "1291"}, false, "", 0},
      {{"sphere", "12x"}, false, "", 0},
      {{"sphere", "64x64"}, false, "", 0},
      {{"sphere", "64x64x64x64"}, false, "", 0},
      {{"sphere", "64xx64"}, false, "", 0},
      {{"sphere", "x64x64"}, false, "", 0},
      {{"sphere", "64x1x64"}, false, "", 0},
      {{"sphere", "64x64x1291"}, false, "", 0},
      {{"sphere", "64X64X64"}, false, "", 0},
      {{"sphere", "-3"}, false, "", 0},
      {{"sphere", "10", "0"}, false, "", 0},
      {{"sphere", "10", "10000"}, false, "", 0},
      {{"sphere", "10", "f.txt"}, false, "", 0},
      {{"sphere", "10", "1", ""}, false, "", 0},
      {{"sphere", "10", "1", "f.txt", "extra"}, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.arguments.size() << " arguments"
                                    << (c.arguments.empty() ? "" : ", first ")
                                    << (c.arguments.empty() ? "" : c.arguments[0]));
    fieldgen::FieldRequest request;
    bool accepted = fieldgen::ParseArguments(int(c.arguments.size()), c.arguments.data(), request);
    EXPECT_EQ(accepted, c.accepted);
    // The name and level count are compared only after an expected acceptance; a refused request
    // promises nothing about its fields.
    if (!accepted || !c.accepted) continue;
    EXPECT_EQ(request.fieldFileName, c.fieldFileName);
    EXPECT_EQ(request.levelCount, c.levelCount);
  }
}

}  // namespace

// Fixed-column fields and records: the rendering rules against an exact integer computation on
// the float's bits, and the fast mesh records against the general renderer, byte for byte.
#include "textio/field_records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/fake_platform.h"
#include "support/field_record_renderer.h"
#include "support/scratch_dir.h"
#include "textio/error_numbers.h"
#include "textio/units.h"
#include "support/test_run.h"

// The units these tests drive, as one run holds them.
static Units& units = TestUnits();

namespace {

using Wide = unsigned __int128;   // room for a float's exact value times 10^6

std::string renderFixed(int width, int decimals, float value) {
  // The '?' fill is a character the rendering rules do not produce, so a column the renderer
  // leaves unwritten shows up as a mismatch.
  std::string out(size_t(width), '?');
  RenderFixedField(out.data(), width, decimals, value);
  return out;
}

std::string renderInt(int width, int64_t value) {
  std::string out(size_t(width), '?');
  RenderIntField(out.data(), width, value);
  return out;
}

// The field as the rules build it, from N = floor(|x| * 10^d + 1/2) taken exactly from the
// float's bits: valid where the two double steps of the renderer are exact (|x| < 2^24, d <= 6).
std::string expectedFixed(int width, int decimals, float value) {
  uint32_t bits = std::bit_cast<uint32_t>(value);
  uint32_t biased = (bits >> 23) & 0xFF;
  // An all-ones exponent means infinity or NaN; both fill the field with stars, whatever the sign.
  if (biased == 0xFF) return std::string(size_t(width), '*');
  Wide mantissa = bits & 0x7FFFFF;
  // The 23 stored bits are read as an integer, so the value is mantissa * 2^exponent. Subnormals
  // and zero have the fixed exponent -149 and no implicit leading bit; normal floats get that bit
  // added, and 150 (bias 127 plus 23 fraction bits) taken off the exponent.
  int exponent = -149;
  if (biased != 0) {
    mantissa |= 0x800000;
    exponent = int(biased) - 150;
  }
  Wide scaled = mantissa;
  for (int power = 0; power < decimals; ++power) scaled *= 10;
  Wide n = 0;
  // Below 2^24 the biased exponent is at most 150, so the left shift here is by 0 and n is simply
  // the scaled mantissa.
  if (exponent >= 0) {
    n = scaled << exponent;
  } else if (-exponent < 100) {
    // floor(v + 1/2) without fractions: both terms are doubled so that the half becomes an
    // integer. For 0.125 and two decimals the mantissa is 2^23 and the shift 26: (200 * 2^23 +
    // 2^26) >> 27 gives 13, hence "0.13". Shifts of 100 or more leave n at 0, which is right
    // because scaled stays below 2^44, and they would otherwise run past the 128 bits of Wide.
    int shift = -exponent;
    n = (2 * scaled + (Wide(1) << shift)) >> (shift + 1);
  }
  std::string digits;
  // Digits come out lowest first and are reversed afterwards. For n = 0 the string stays empty,
  // and the code below then builds a field of zeros from it.
  for (Wide rest = n; rest != 0; rest /= 10) digits.push_back(char('0' + int(rest % 10)));
  std::reverse(digits.begin(), digits.end());
  // The cut after nine significant digits truncates and does not round again: 1234567.125 with
  // three decimals has n = 1234567125, which becomes 1234567120.
  for (size_t place = 9; place < digits.size(); ++place) digits[place] = '0';
  // The sign depends on the rounded number, so -0.004 with two decimals prints as "0.00" and
  // negative zero loses its sign as well.
  bool negative = n != 0 && (bits >> 31) != 0;
  std::string integerPart, fraction;
  // The last `decimals` digits are the fraction. With two decimals, 500 splits into "5" and "00";
  // 13 has no integer part, and a lone 1 is padded to "01".
  if (digits.size() > size_t(decimals)) {
    integerPart = digits.substr(0, digits.size() - size_t(decimals));
    fraction = digits.substr(digits.size() - size_t(decimals));
  } else {
    fraction = std::string(size_t(decimals) - digits.size(), '0') + digits;
  }
  std::string sign = negative ? "-" : "";
  std::string text = sign + integerPart + "." + fraction;
  // The zero before the point is optional and gives way when the columns run out: in width 3 with
  // two decimals, zero is ".00".
  if (integerPart.empty() && text.size() < size_t(width)) text = sign + "0." + fraction;
  if (text.size() > size_t(width)) return std::string(size_t(width), '*');
  return std::string(size_t(width) - text.size(), ' ') + text;
}

float floatFromBits(uint32_t bits) { return std::bit_cast<float>(bits); }

}  // namespace

TEST(FieldRecordsTest, FixedTenTwoRoundsTheStoredValue) {
  struct Case {
    float value;
    const char* columns;
  };
  const float infinity = std::numeric_limits<float>::infinity();
  // The expected text follows the stored float, not the decimal literal. 1.005f is stored slightly
  // below 1.005 and gives 1.00, while 1234567.1f is stored as 1234567.125 and gives 1234567.13.
  // -999999.99f is stored as -1000000, whose text needs eleven columns, hence the stars.
  const Case cases[] = {
      {0.125f, "      0.13"},      {-0.125f, "     -0.13"},     {-0.004f, "      0.00"},
      {0.006f, "      0.01"},      {1.005f, "      1.00"},      {2.675f, "      2.67"},
      {99.995f, "    100.00"},     {9.999f, "     10.00"},     {123.456f, "    123.46"},
      {1234567.1f, "1234567.13"},  {-1234567.0f, "**********"}, {12345678.0f, "**********"},
      {0.0f, "      0.00"},        {-0.0f, "      0.00"},      {infinity, "**********"},
      {-infinity, "**********"},   {std::nanf(""), "**********"}, {0.005f, "      0.00"},
      {0.015f, "      0.01"},      {0.375f, "      0.38"},      {-0.001f, "      0.00"},
      {-123456.78f, "-123456.78"}, {9999999.0f, "9999999.00"},  {-999999.99f, "**********"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(renderFixed(10, 2, c.value), c.columns);
  }
}

TEST(FieldRecordsTest, FixedFieldMatchesExactComputationDensely) {
  struct Format {
    int width, decimals;
    uint32_t stride;   // bit patterns between samples
  };
  // The strides are odd, so the low mantissa bits vary from sample to sample. At 331 the first
  // format gets about 3.8 million bit patterns, each with both signs; the others get about
  // 309,000. The narrow formats 3.2 and 4.3 reach the dropped zero and the overflow to stars.
  const Format formats[] = {{10, 2, 331}, {12, 4, 4099}, {8, 0, 4099}, {6, 1, 4099},
                            {16, 6, 4099}, {20, 6, 4099}, {3, 2, 4099}, {4, 3, 4099}};
  // These are the bits of 16777216.0f. Positive floats sort in the same order as their bit
  // patterns, so counting up to here covers zero, the subnormals and the normal floats below 2^24,
  // the range where expectedFixed holds.
  const uint32_t twoToTheTwentyFour = 0x4B800000;
  for (const Format& format : formats) {
    SCOPED_TRACE(std::to_string(format.width) + "." + std::to_string(format.decimals));
    int mismatches = 0;
    // The mismatch limit stops a broken renderer from flooding the log with millions of failures.
    for (uint32_t bits = 0; bits < twoToTheTwentyFour && mismatches < 5; bits += format.stride) {
      for (uint32_t sign : {0u, 0x80000000u}) {
        float value = floatFromBits(bits | sign);
        std::string got = renderFixed(format.width, format.decimals, value);
        std::string want = expectedFixed(format.width, format.decimals, value);
        if (got != want) {
          ++mismatches;
          ADD_FAILURE() << "bits " << std::hex << (bits | sign) << ": got '" << got << "' want '"
                        << want << "'";
        }
      }
    }
  }
  // Near the rounding boundaries of two decimals: each k/100, its neighbours, and every tie.
  int mismatches = 0;
  // Each hundredth up to 20000.00 is tried, then one in 7919 up to 16 million. k stays below 2^31
  // even after the last step.
  for (int k = 0; k < 1600000000 && mismatches < 5; k += k < 2000000 ? 1 : 7919) {
    float centre = float(double(k) / 100.0);
    // A tie at two decimals is an odd number of eighths, as 100 * j / 8 = 12.5 * j ends in .5 for
    // odd j; k = 0 gives 0.125. The product 2 * k is taken in 64 bits because it would overflow an
    // int for large k.
    for (float value : {centre, std::nextafter(centre, 0.0f), std::nextafter(centre, 1e30f),
                        float(2 * int64_t(k) + 1) / 8.0f, -centre}) {
      // Odd eighths pass 2^24 once k reaches 67108864, and expectedFixed is not valid there.
      if (std::fabs(value) >= 16777216.0f) continue;
      std::string got = renderFixed(10, 2, value);
      std::string want = expectedFixed(10, 2, value);
      if (got != want) {
        ++mismatches;
        ADD_FAILURE() << "value " << value << ": got '" << got << "' want '" << want << "'";
      }
    }
  }
}

TEST(FieldRecordsTest, FixedFieldKeepsNineSignificantDigitsAndSurvivesHugeValues) {
  // 340282346638528859811704183484516925440 exactly; digits past the ninth become zeros.
  const float largest = std::numeric_limits<float>::max();
  EXPECT_EQ(renderFixed(12, 3, 1234567.125f), " 1234567.120");
  // The largest float has 39 integer digits; with ".00" that makes 42 columns, so two blanks lead
  // in a field of 44.
  EXPECT_EQ(renderFixed(44, 2, largest), "  340282346000000000000000000000000000000.00");
  EXPECT_EQ(renderFixed(42, 0, -largest), " -340282346000000000000000000000000000000.");
  EXPECT_EQ(renderFixed(40, 2, largest), std::string(40, '*'));   // the text needs 42 columns
  EXPECT_EQ(renderFixed(20, 2, 1e20f), std::string(20, '*'));
  EXPECT_EQ(renderFixed(32, 30, 0.1f), "0.100000001000000000000000000000");
  // A tie rounds away from zero, not to even, and the point stays even with no decimals.
  EXPECT_EQ(renderFixed(5, 0, 2.5f), "   3.");
  EXPECT_EQ(renderFixed(2, 0, 0.2f), "0.");
  EXPECT_EQ(renderFixed(1, 0, 0.2f), ".");
  EXPECT_EQ(renderFixed(3, 2, -0.001f), ".00");   // no room for the "0"
  EXPECT_EQ(renderFixed(3, 2, -0.01f), "***");    // "-.01" is four columns
  EXPECT_EQ(renderFixed(400, 330, 1.0f), std::string(400, '*'));   // 10^330 leaves double's range
  // Zero is no exception to the width rule: the point and 400 decimals cannot fit in four columns.
  EXPECT_EQ(renderFixed(4, 400, 0.0f), "****");
}

TEST(FieldRecordsTest, IntFieldJustifiesSignsAndOverflows) {
  struct Case {
    int width;
    int64_t value;
    const char* columns;
  };
  // The sign takes a column, so width 6 holds -99999 to 999999. INT64_MIN needs exactly 20
  // columns, and its magnitude does not fit in an int64_t, so it cannot be rendered by plain
  // negation.
  const Case cases[] = {
      {6, 0, "     0"},          {6, 42, "    42"},          {6, -5, "    -5"},
      {6, 999999, "999999"},     {6, 1000000, "******"},    {6, -99999, "-99999"},
      {6, -100000, "******"},    {6, -2147483648LL, "******"}, {11, -2147483648LL, "-2147483648"},
      {10, -2147483648LL, "**********"}, {20, INT64_MIN, "-9223372036854775808"},
      {19, INT64_MIN, "*******************"}, {21, INT64_MAX, "  9223372036854775807"},
      {1, 7, "7"},               {1, -1, "*"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(renderInt(c.width, c.value), c.columns);
  }
}

namespace {

class FieldRecordFileTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT has left the test early. Faults are disarmed first so that closing
  // the units does not run into one, and both steps come before dir is destroyed.
  void TearDown() override {
    DisarmFaults();
    (void)CloseAllUnits(units);
  }
  // ASSERT macros need a void function, and a failure here returns from this helper, not from the
  // test. Within the fixture and its tests, open and close name these members and hide the system
  // calls.
  void open(int32_t unitNumber, const char* name) {
    ASSERT_EQ(OpenUnit(units, unitNumber, name, OpenStatus::Replace), 0);
  }
  void close(int32_t unitNumber) { ASSERT_EQ(CloseUnit(units, unitNumber), 0); }
  ScratchDir dir;
};

// Seven descriptors share four values: skipped columns consume none, so the values are indexed by
// field and not by descriptor. The record is 39 columns, six for the number and ten for each
// coordinate with a blank before it.
int writeGeneralVertex(int32_t unitNumber, int64_t number, float x, float y, float z) {
  FieldValue values[4];
  values[0].integer = number;
  values[1].real = x;
  values[2].real = y;
  values[3].real = z;
  return WriteFieldRecord(units, unitNumber, kVertexRecordFields, 7, values);
}

// Four integers of six columns, each with a blank before it, make 28 columns.
int writeGeneralTriangle(int32_t unitNumber, int64_t number, int64_t a, int64_t b, int64_t c) {
  FieldValue values[4];
  values[0].integer = number;
  values[1].integer = a;
  values[2].integer = b;
  values[3].integer = c;
  return WriteFieldRecord(units, unitNumber, kTriangleRecordFields, 8, values);
}

}  // namespace

TEST_F(FieldRecordFileTest, WorkedRecordsComeOutWholeFromBothRenderers) {
  // A value too wide for its field turns only that field into stars; the neighbouring columns keep
  // their places. 1000000 needs seven columns of six, and -1234567.00 eleven of ten.
  const std::string expected =
      "    12       1.50      -2.25     100.00\r\n"
      "     7       0.13       0.00      12.50\r\n"
      "      3      7      8      9\r\n"
      "******   -1234.00 ********** 1234567.00\r\n"
      " ****** ****** ****** 999999\r\n";
  open(1, "fast.txt");
  open(2, "general.txt");
  ASSERT_EQ(WriteVertexRecord(units, 1, 12, 1.5f, -2.25f, 100.0f), 0);
  ASSERT_EQ(WriteVertexRecord(units, 1, 7, 0.125f, -0.004f, 12.5f), 0);
  ASSERT_EQ(WriteTriangleRecord(units, 1, 3, 7, 8, 9), 0);
  ASSERT_EQ(WriteVertexRecord(units, 1, 1000000, -1234.0f, -1234567.0f, 1234567.0f), 0);
  ASSERT_EQ(WriteTriangleRecord(units, 1, 1000000, 2999998, 2999999, 999999), 0);
  ASSERT_EQ(writeGeneralVertex(2, 12, 1.5f, -2.25f, 100.0f), 0);
  ASSERT_EQ(writeGeneralVertex(2, 7, 0.125f, -0.004f, 12.5f), 0);
  ASSERT_EQ(writeGeneralTriangle(2, 3, 7, 8, 9), 0);
  ASSERT_EQ(writeGeneralVertex(2, 1000000, -1234.0f, -1234567.0f, 1234567.0f), 0);
  ASSERT_EQ(writeGeneralTriangle(2, 1000000, 2999998, 2999999, 999999), 0);
  close(1);
  close(2);
  EXPECT_EQ(dir.read("fast.txt"), expected);
  EXPECT_EQ(dir.read("general.txt"), expected);
}

TEST_F(FieldRecordFileTest, SkippedColumnsBecomeBlanksOnlyBeforeAField) {
  // Adjacent skips add up: 2 + 1 blanks precede " -2.3", whose own padding gives the fourth. The
  // final skip of 4 has no field after it and writes nothing.
  const FieldDescriptor fields[] = {{FieldKind::SkipColumns, 3, 0}, {FieldKind::IntField, 2, 0},
                                    {FieldKind::SkipColumns, 2, 0}, {FieldKind::SkipColumns, 1, 0},
                                    {FieldKind::FixedField, 5, 1},  {FieldKind::SkipColumns, 4, 0}};
  FieldValue values[2];
  values[0].integer = 42;
  values[1].real = -2.25f;
  open(1, "skips.txt");
  ASSERT_EQ(WriteFieldRecord(units, 1, fields, 6, values), 0);
  // A record without fields is still a record: just the line end, with no values read.
  ASSERT_EQ(WriteFieldRecord(units, 1, fields, 0, nullptr), 0);
  close(1);
  EXPECT_EQ(dir.read("skips.txt"), "   42    -2.3\r\n\r\n");
}

// Both renderers across every kind of float and many buffer boundaries give the same file, and
// a record that spans two buffers comes out whole.
TEST_F(FieldRecordFileTest, FastRecordsEqualTheGeneralRendererAcrossBuffers) {
  // The fixed seed makes the sequence the same on each run, so a mismatch can be reproduced.
  std::mt19937 random(12345);
  const float special[] = {0.0f, -0.0f, 0.125f, -0.125f, 0.005f, 99.995f, 9999999.5f,
                           -999999.99f, -99999.995f, 1e-45f, 1e38f, std::nanf(""),
                           std::numeric_limits<float>::infinity()};
  open(1, "fast.txt");
  open(2, "general.txt");
  const int recordCount = 300000;
  for (int index = 0; index < recordCount; ++index) {
    float coordinates[3];
    for (float& coordinate : coordinates) {
      // One coordinate in sixteen is a special value, seven are arbitrary bit patterns, NaNs and
      // infinities included, and eight are hundredths within about 20 million of zero, where
      // fields both fit and overflow. The bits above the low four pick the special value,
      // independently of the kind.
      uint32_t choice = random();
      if (choice % 16 == 0) coordinate = special[(choice >> 4) % std::size(special)];
      else if (choice % 16 < 8) coordinate = floatFromBits(uint32_t(random()));
      else coordinate = float(int32_t(random()) % 2000000000) / 100.0f;
    }
    // Runs from -200000 to 1899993, so the six-column number field overflows at both ends and fits
    // in between.
    int64_t number = int64_t(index) * 7 - 200000;
    if (index % 3 == 0) {
      ASSERT_EQ(WriteTriangleRecord(units, 1, number, number + 1, -number, number * 3), 0);
      ASSERT_EQ(writeGeneralTriangle(2, number, number + 1, -number, number * 3), 0);
    } else {
      ASSERT_EQ(WriteVertexRecord(units, 1, number, coordinates[0], coordinates[1], coordinates[2]), 0);
      ASSERT_EQ(writeGeneralVertex(2, number, coordinates[0], coordinates[1], coordinates[2]), 0);
    }
  }
  close(1);
  close(2);
  std::string fast = dir.read("fast.txt");
  // Records have a fixed length whatever their values, since overflow becomes stars: 100000
  // triangles of 30 bytes and 200000 vertices of 41, line ends included, make 11200000 bytes.
  EXPECT_EQ(fast.size(), size_t(recordCount / 3 * 30 + (recordCount - recordCount / 3) * 41));
  // Compared as a bool, so that a difference does not print two files of 11 MB.
  EXPECT_TRUE(fast == dir.read("general.txt"));
}

// When the buffer cannot be written, both renderers fail on the same record and leave the same
// bytes on disk: the buffer goes out only when it is full.
TEST_F(FieldRecordFileTest, WriteFailureLeavesTheSameBytesForBothRenderers) {
  std::string files[2];
  int failedRecord[2] = {0, 0};
  for (int path = 0; path < 2; ++path) {
    const char* name = path == 0 ? "fast.txt" : "general.txt";
    open(1, name);
    // Armed again for each renderer, so both meet the failure at the third write. It persists, so
    // the write that closing the unit attempts fails too.
    ArmFault({.op = Op::Write, .failOnCall = 3, .osError = ENOSPC, .persistent = true});
    for (int record = 1; record <= 2000; ++record) {
      float x = float(record) * 0.37f;
      int status = path == 0 ? WriteVertexRecord(units, 1, record, x, -x, x * 3)
                             : writeGeneralVertex(1, record, x, -x, x * 3);
      if (status != 0) {
        EXPECT_EQ(status, errors::kWriteFailed);
        failedRecord[path] = record;
        break;
      }
    }
    EXPECT_EQ(CloseUnit(units, 1), errors::kWriteFailed);
    // Must come before the next pass, which opens its own file and arms its own fault.
    DisarmFaults();
    files[path] = dir.read(name);
  }
  // Without this check, two runs that never failed would both hold 0 and pass as equal.
  EXPECT_NE(failedRecord[0], 0);
  EXPECT_EQ(failedRecord[0], failedRecord[1]);
  // The two writes before the failing one each carried a full buffer, and nothing of the third
  // reached the disk.
  EXPECT_EQ(files[0].size(), 2 * kWriteBufferBytes);
  EXPECT_TRUE(files[0] == files[1]);
}

TEST_F(FieldRecordFileTest, ConsoleGetsTheFastRecordsInItsLayout) {
  // The console puts the line end first and hands each record over at once: the fast records
  // must frame themselves as the general renderer does there, not as in a file.
  std::string outputs[2];
  for (int path = 0; path < 2; ++path) {
    RunResult result = RunInChild([path] {
      int vertex = path == 0 ? WriteVertexRecord(units, kConsoleOutputUnit, 12, 1.5f, -2.25f, 100.0f)
                             : writeGeneralVertex(kConsoleOutputUnit, 12, 1.5f, -2.25f, 100.0f);
      int triangle = path == 0 ? WriteTriangleRecord(units, kConsoleOutputUnit, 3, 7, 8, 9)
                               : writeGeneralTriangle(kConsoleOutputUnit, 3, 7, 8, 9);
      // Assertions in the child would not reach the parent, so the exit status carries the result:
      // 3 when both records were accepted. _exit skips destructors and exit handlers, so no late
      // flush can add output.
      _exit(vertex == 0 && triangle == 0 ? 3 : 1);   // not closed: what is out was handed over
    });
    EXPECT_EQ(result.exitStatus, 3);
    outputs[path] = result.standardOutput;
  }
  // Each record starts with its line end, and none follows the last one.
  EXPECT_EQ(outputs[0], "\r\n    12       1.50      -2.25     100.00\r\n      3      7      8      9");
  EXPECT_EQ(outputs[1], outputs[0]);
}

TEST_F(FieldRecordFileTest, RecordOnAnUnconnectedUnitFails) {
  EXPECT_EQ(WriteVertexRecord(units, 3, 1, 0, 0, 0), errors::kUnitNotConnected);
  EXPECT_EQ(WriteTriangleRecord(units, 3, 1, 1, 2, 3), errors::kUnitNotConnected);
  EXPECT_EQ(writeGeneralVertex(3, 1, 0, 0, 0), errors::kUnitNotConnected);
  // A number outside the permitted range gets its own error, distinct from a valid unit that is
  // not open.
  EXPECT_EQ(WriteVertexRecord(units, 40000, 1, 0, 0, 0), errors::kUnitOutOfRange);
}

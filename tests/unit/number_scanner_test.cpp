// The number scan and its conversion on their own: where a scan stops and why, the parts it
// finds, the whole number against the plain double rule at the exact-integer boundary, and the
// exponent's 32-bit wrap.
#include "textio/number_scanner.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

namespace {

// The scan of text, with its terminating 0 as the stop byte after the range.
ScannedNumber scan(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.c_str());
  return ScanNumber(bytes, bytes + text.size());
}

ptrdiff_t endIndex(const std::string& text, const ScannedNumber& number) {
  return number.end - reinterpret_cast<const unsigned char*>(text.c_str());
}

// M by the rule itself: every mantissa digit in order, M = M * 10 + d in double.
double ruleWhole(const std::string& text) {
  double whole = 0;
  for (char c : text) {
    if (c == 'e' || c == 'E' || c == 'd' || c == 'D') break;
    if (c >= '0' && c <= '9') whole = whole * 10 + double(c - '0');
  }
  return whole;
}

const char* statusName(NumberStatus status) {
  switch (status) {
    case NumberStatus::Complete: return "complete";
    case NumberStatus::NoDigits: return "no digits";
    case NumberStatus::TooLong: return "too long";
  }
  return "?";
}

}  // namespace

TEST(NumberScannerTest, StopsWhereTheGrammarEnds) {
  struct Case {
    const char* text;
    NumberStatus status;
    ptrdiff_t end;
    int digits, fractionDigits;
    uint32_t exponentBits;
  };
  const Case cases[] = {
      {"1.5", NumberStatus::Complete, 3, 2, 1, 0},
      {"+.15E1", NumberStatus::Complete, 6, 2, 2, 1},
      {"15.-1", NumberStatus::Complete, 5, 2, 0, 0xFFFFFFFFu},   // a sign alone starts the exponent
      {"15d-01,", NumberStatus::Complete, 6, 2, 0, 0xFFFFFFFFu},
      {"1.0E", NumberStatus::Complete, 4, 2, 1, 0},               // a letter without digits is 0
      {"1.0Ex", NumberStatus::Complete, 4, 2, 1, 0},
      {"2.0Q1", NumberStatus::Complete, 3, 2, 1, 0},              // Q is no exponent letter
      {"1.2.3", NumberStatus::Complete, 3, 2, 1, 0},
      {"1e5e5", NumberStatus::Complete, 3, 1, 0, 5},
      {"12*3", NumberStatus::Complete, 2, 2, 0, 0},               // the reader's repeat count
      {"7\r\n", NumberStatus::Complete, 1, 1, 0, 0},
      {"-", NumberStatus::NoDigits, 1, 0, 0, 0},
      {"+.", NumberStatus::NoDigits, 2, 0, 0, 0},
      {".E5", NumberStatus::NoDigits, 1, 0, 0, 0},
      {"+-1", NumberStatus::NoDigits, 1, 0, 0, 0},
      {"x", NumberStatus::NoDigits, 0, 0, 0, 0},
      {"", NumberStatus::NoDigits, 0, 0, 0, 0},
      // Thirty sign and digit characters are the most; the 31st is the fault, not taken.
      {"-12345678901234567890123456789", NumberStatus::Complete, 30, 29, 0, 0},
      {"+00000000000000000000000000001.5", NumberStatus::TooLong, 31, 0, 0, 0},
      {"1234567890123456789012345678901", NumberStatus::TooLong, 30, 0, 0, 0},
      {"1234567890.123456789012345678901", NumberStatus::TooLong, 31, 0, 0, 0},
      {"123456789012345678901234567890.5", NumberStatus::TooLong, 31, 0, 0, 0},
      {"123456789012345678901234567890.e1", NumberStatus::Complete, 33, 30, 0, 1},
      // The exponent's digits wrap as a 32-bit integer.
      {"1e4294967296", NumberStatus::Complete, 12, 1, 0, 0},
      {"1e-4294967295", NumberStatus::Complete, 13, 1, 0, 1},
      {"1e2147483648", NumberStatus::Complete, 12, 1, 0, 0x80000000u},
      {"1e-999999999999", NumberStatus::Complete, 15, 1, 0, 0u - 3567587327u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = c.text;
    ScannedNumber number = scan(text);
    EXPECT_STREQ(statusName(number.status), statusName(c.status));
    EXPECT_EQ(endIndex(text, number), c.end);
    if (c.status == NumberStatus::TooLong) continue;
    EXPECT_EQ(number.digits, c.digits);
    EXPECT_EQ(number.fractionDigits, c.fractionDigits);
    EXPECT_EQ(number.exponentBits(), c.exponentBits);
    EXPECT_EQ(number.negative, c.text[0] == '-');
  }
}

// Up to fifteen digits the integer is M; beyond, every double step rounds, which an integer (or
// a double made from one at the end) would not do.
TEST(NumberScannerTest, WholeNumberFollowsTheDoubleRuleAcrossTheExactBoundary) {
  const char* const texts[] = {
      "999999999999999",                  // fifteen digits, exact
      "9007199254740992",                 // 2^53
      "9007199254740993",                 // 2^53 + 1: the last step rounds to even
      "900719925474099.3",
      "90071992547409.93",
      "9007199254740995.",
      "1000000018666487690",
      "18446744073709551621",             // beyond 64 bits
      "123456789012345678901234567890",
      "0.00000000000000000000000000001",
      "-1234567890.12345678901234567",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    ScannedNumber number = scan(text);
    ASSERT_EQ(number.status, NumberStatus::Complete);
    EXPECT_EQ(std::bit_cast<uint64_t>(number.whole()), std::bit_cast<uint64_t>(ruleWhole(text)));
  }
  EXPECT_EQ(scan("9007199254740993").whole(), 9007199254740992.0);
}

TEST(NumberScannerTest, ValuesScaleByTheSquareAndMultiplyPower) {
  struct Case {
    const char* text;
    uint32_t floatBits;
  };
  const Case cases[] = {
      {"1.5", 0x3fc00000},           {"-1.5e0", 0xbfc00000},
      {"1e4294967296", 0x3f800000},  // exponent 0 after the wrap
      {"1e-4294967295", 0x41200000}, // exponent 1
      {"1e2147483648", 0x00000000},  // exponent -2^31: divided by an infinite power
      {"1e2147483647", 0x7f800000},
      {"1e39", 0x7f800000},          {"-1e39", 0xff800000},
      {"1e-50", 0x00000000},         {"1e-45", 0x00000001},
      {"3.4028235e38", 0x7f7fffff},
      {"0e400", 0x00000000},         {"-0e400", 0x80000000},   // zero whatever the exponent
      {"0.000e999", 0x00000000},
      // Rounding M / 10^k to double lands on a float midpoint, which then ties to even.
      {"339.26246643066407", 0x43a9a198},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ScannedNumber number = scan(c.text);
    ASSERT_EQ(number.status, NumberStatus::Complete);
    EXPECT_EQ(std::bit_cast<uint32_t>(float(NumberValue(number))), c.floatBits);
  }
}

// The table made when the program is compiled holds what the rule gives when the program runs,
// its infinite powers included.
TEST(NumberScannerTest, ThePowerTableIsTheRuleWorkedOutAtRunTime) {
  // farPowerOfTen is compiled apart from the table: its products are made when it is called.
  for (int n = 0; n < numberscan::kPowerTableSize; ++n) {
    const uint64_t power = uint64_t(n);
    EXPECT_EQ(std::bit_cast<uint64_t>(numberscan::powerTable.power[power]),
              std::bit_cast<uint64_t>(numberscan::farPowerOfTen(power)))
        << "10^" << power;
  }
  EXPECT_TRUE(std::isinf(numberscan::farPowerOfTen(numberscan::kFirstInfinitePower)));
  EXPECT_FALSE(std::isinf(numberscan::farPowerOfTen(numberscan::kFirstInfinitePower - 1)));
}

// A number whose exponent digits run past the bytes at hand goes on in the next ones exactly as
// if they had been one range.
TEST(NumberScannerTest, ExponentDigitsGoOnInTheNextBytes) {
  for (const char* text : {"1.5e-1234567890123", "2d00000000000000000000000000000007", "3+42949672961"}) {
    SCOPED_TRACE(text);
    const std::string whole = text;
    const ScannedNumber once = scan(whole);
    for (size_t cut = whole.find_first_of("eEdD+", 1) + 2; cut < whole.size(); ++cut) {
      const std::string head = whole.substr(0, cut), tail = whole.substr(cut);
      ScannedNumber number = scan(head);
      ASSERT_EQ(endIndex(head, number), ptrdiff_t(head.size()));
      const auto* tailBytes = reinterpret_cast<const unsigned char*>(tail.c_str());
      ScanMoreExponentDigits(number, tailBytes, tailBytes + tail.size());
      EXPECT_EQ(number.end, tailBytes + tail.size());
      EXPECT_EQ(number.exponentBits(), once.exponentBits()) << cut;
      EXPECT_EQ(NumberValue(number), NumberValue(once)) << cut;
    }
  }
}

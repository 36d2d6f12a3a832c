// The number grammar of free-form values and its conversion: one scan of a byte range into the
// parts of a number, and one rule that turns those parts into a value. The reader's statements,
// its plain-record scan and the field generator all use these two, so a text means one value
// wherever it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

constexpr int kMaxMantissaCharacters = 30;   // the sign and the digits of the mantissa, together
constexpr int kExactDigits = 15;             // 10^15 < 2^53: this many digits accumulate exactly
// The most bytes a number can have taken and still go on in a part other than its exponent
// digits: thirty sign and digit characters, the point, the exponent letter and its sign.
constexpr int kLongestNumberHead = kMaxMantissaCharacters + 3;

enum class NumberStatus : uint8_t {
  Complete,   // end is the first byte after the number (or the range's end)
  NoDigits,   // the mantissa has no digit; end is the first byte after the mantissa
  TooLong,    // end is the mantissa's 31st sign or digit character, not taken
};

// A number as scanned. The mantissa's digits form the whole number M, built as M = M * 10 + d in
// double; while M has at most kExactDigits digits every such step is exact, so they are kept as
// an integer. The exponent's digits form a 32-bit integer, wrapping as such.
struct ScannedNumber {
  uint64_t exactWhole = 0;        // M while digits <= kExactDigits
  double wideWhole = 0;           // M once digits > kExactDigits
  int digits = 0;                 // mantissa digits, before and after the point
  int fractionDigits = 0;
  uint32_t exponentDigits = 0;    // the exponent's digits, without its sign
  bool exponentNegative = false;
  bool negative = false;
  NumberStatus status = NumberStatus::Complete;
  const unsigned char* end = nullptr;

  double whole() const { return digits <= kExactDigits ? double(exactWhole) : wideWhole; }
  uint32_t exponentBits() const { return exponentNegative ? 0u - exponentDigits : exponentDigits; }
};

// Scans the number that starts at begin: an optional sign, digits, optionally a point and more
// digits; then an exponent letter E or D (either case) and/or a sign, and digits. It stops at the
// first byte that does not fit. The byte at end must be readable and no part of a number (no
// digit, sign, point or letter), so the scan stops there without testing for the end (the reader
// keeps a stop byte after its loaded bytes). A caller whose bytes may go on past end sees
// number.end == end and scans again with more of them.
[[nodiscard]] inline ScannedNumber ScanNumber(const unsigned char* begin, const unsigned char* end);

// Takes more exponent digits, from begin, for a number whose scan reached the end of its bytes
// within its exponent digits (the only part that can be longer than kLongestNumberHead). The
// byte at end is as for ScanNumber.
void ScanMoreExponentDigits(ScannedNumber& number, const unsigned char* begin, const unsigned char* end);

// The value of a Complete number: M divided by, or multiplied by, 10 to the power of its
// fraction digits less its exponent, the power computed by square and multiply in double with
// every product rounded (not the double nearest to it); then the sign. A real takes it rounded
// to single precision.
[[nodiscard]] inline double NumberValue(const ScannedNumber& number);

// Inline below: the plain-record scan of the field file calls both for every record.

namespace numberscan {

constexpr int kPowerTableSize = 400;
constexpr int kFirstInfinitePower = 309;   // from 10^309 on every power is infinite

// 10^n by square and multiply in double, every product rounded. This, not the double nearest to
// 10^n, is the scale of the conversion, so stored values agree wherever the input is read. The
// last square is never taken: it is not used, and for 10^256 on it would overflow.
constexpr double squareAndMultiply(uint64_t n) {
  double result = 1.0;
  double power = 10.0;
  for (;;) {
    if ((n & 1) != 0) result = result * power;
    n >>= 1;
    if (n == 0) return result;
    power = power * power;
  }
}

struct PowerTable {
  double power[kPowerTableSize];
};

// The table made by the same rule when the program is compiled (the infinite powers given as
// such: a constant expression cannot overflow), so a lookup is a plain load.
constexpr PowerTable buildPowerTable() {
  PowerTable table{};
  for (int index = 0; index < kPowerTableSize; ++index)
    table.power[index] = index < kFirstInfinitePower ? squareAndMultiply(uint64_t(index))
                                                     : std::numeric_limits<double>::infinity();
  return table;
}
inline constexpr PowerTable powerTable = buildPowerTable();   // 10^n for n < kPowerTableSize
double farPowerOfTen(uint64_t n);     // the same for any n, worked out when asked

inline double powerOfTen(uint64_t n) {
  return n < uint64_t(kPowerTableSize) ? powerTable.power[n] : farPowerOfTen(n);
}

inline bool isDigit(unsigned char byte) { return unsigned(byte) - unsigned('0') < 10u; }

// M for a mantissa of more than kExactDigits digits (the integer part's, then the fraction's):
// the first ones exactly as an integer, every later step in double.
inline double wideWhole(const unsigned char* integerDigits, ptrdiff_t integerCount,
                        const unsigned char* fractionDigits, ptrdiff_t fractionCount) {
  uint64_t exact = 0;
  double wide = 0;
  int taken = 0;
  auto add = [&](unsigned char digit) {
    if (taken < kExactDigits) {
      exact = exact * 10 + uint64_t(digit - '0');
    } else {
      if (taken == kExactDigits) wide = double(exact);
      wide = wide * 10.0 + double(digit - '0');
    }
    ++taken;
  };
  for (ptrdiff_t index = 0; index < integerCount; ++index) add(integerDigits[index]);
  for (ptrdiff_t index = 0; index < fractionCount; ++index) add(fractionDigits[index]);
  return wide;
}

inline const unsigned char* takeExponentDigits(const unsigned char* p, ScannedNumber& number) {
  uint32_t exponent = number.exponentDigits;
  while (isDigit(*p)) exponent = exponent * 10u + uint32_t(*p++ - '0');
  number.exponentDigits = exponent;
  return p;
}

}  // namespace numberscan

inline ScannedNumber ScanNumber(const unsigned char* begin, [[maybe_unused]] const unsigned char* end) {
  using namespace numberscan;
  ScannedNumber number;
  const unsigned char* p = begin;
  const bool hasSign = *p == '+' || *p == '-';
  number.negative = hasSign && *p == '-';
  p += hasSign ? 1 : 0;
  // Every digit goes into one 64-bit integer, which may wrap: it is M while there are at most
  // kExactDigits digits, and a longer mantissa, which is rare, is taken again by the double rule.
  uint64_t exact = 0;
  const unsigned char* const integerStart = p;
  while (isDigit(*p)) exact = exact * 10 + uint64_t(*p++ - '0');
  const ptrdiff_t integerCount = p - integerStart;
  const unsigned char* fractionStart = p;
  ptrdiff_t fractionCount = 0;
  if (*p == '.') {
    fractionStart = ++p;
    while (isDigit(*p)) exact = exact * 10 + uint64_t(*p++ - '0');
    fractionCount = p - fractionStart;
  }
  // The 31st sign or digit character is the fault, wherever the digits ran on after it.
  const ptrdiff_t room = kMaxMantissaCharacters - (hasSign ? 1 : 0);
  if (integerCount + fractionCount > room) {
    number.status = NumberStatus::TooLong;
    number.end = integerCount > room ? integerStart + room : fractionStart + (room - integerCount);
    return number;
  }
  number.digits = int(integerCount + fractionCount);
  number.fractionDigits = int(fractionCount);
  number.exactWhole = exact;
  if (number.digits > kExactDigits)
    number.wideWhole = wideWhole(integerStart, integerCount, fractionStart, fractionCount);
  if (number.digits == 0) {
    number.status = NumberStatus::NoDigits;
    number.end = p;
    return number;
  }
  // Most numbers of a field file end at their record's CR: no exponent can follow.
  if (*p == '\r') {
    number.end = p;
    return number;
  }
  // The exponent: a letter E or D with an optional sign, or a sign alone; a letter without
  // digits is exponent 0.
  if ((*p | 0x20) == 'e' || (*p | 0x20) == 'd') ++p;
  if (*p == '+' || *p == '-') {
    number.exponentNegative = *p == '-';
    ++p;
  }
  number.end = takeExponentDigits(p, number);
  return number;
}

inline double NumberValue(const ScannedNumber& number) {
  using numberscan::powerOfTen;
  const double whole = number.whole();
  const int64_t scale = number.fractionDigits - int64_t(int32_t(number.exponentBits()));
  double value = whole;
  // A zero mantissa is zero whatever its exponent: 0 times an infinite power would be no number.
  if (whole == 0) value = 0;
  else if (scale > 0) value = whole / powerOfTen(uint64_t(scale));
  else if (scale < 0) value = whole * powerOfTen(uint64_t(-scale));
  return number.negative ? -value : value;
}

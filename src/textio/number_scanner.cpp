// The number scan, straight over the bytes with no state beyond the number's parts, and the
// conversion with its table of powers of ten made by the conversion's own rule.
#include "textio/number_scanner.h"

#include <limits>

// The conversion's rounding steps, and a value beyond the single range becoming infinity, are
// those of IEEE arithmetic.
static_assert(std::numeric_limits<double>::is_iec559 && std::numeric_limits<float>::is_iec559);

namespace {

constexpr int kPowerTableSize = 400;   // from 10^309 on every power is infinite

struct PowerTable {
  double power[kPowerTableSize];
};

}  // namespace

// 10^n by square and multiply in double, every product rounded. This, not the double nearest to
// 10^n, is the scale of the conversion, so stored values agree wherever the input is read.
static double squareAndMultiply(uint64_t n) {
  double result = 1.0;
  double power = 10.0;
  for (; n != 0; n >>= 1) {
    if ((n & 1) != 0) result = result * power;
    power = power * power;
  }
  return result;
}

static PowerTable buildPowerTable() {
  PowerTable table;
  for (int index = 0; index < kPowerTableSize; ++index)
    table.power[index] = squareAndMultiply(uint64_t(index));
  return table;
}

// Filled before main by the same rule, so a lookup is a plain load with no first-use guard.
static const PowerTable powerTable = buildPowerTable();

static inline double powerOfTen(uint64_t n) {
  return n < uint64_t(kPowerTableSize) ? powerTable.power[n] : squareAndMultiply(n);
}

static inline bool isDigit(unsigned char byte) { return unsigned(byte) - unsigned('0') < 10u; }

// stop, or begin + room when that comes first.
static inline const unsigned char* cappedEnd(const unsigned char* begin, const unsigned char* stop, int room) {
  return stop - begin > room ? begin + room : stop;
}

// Takes the run of mantissa digits at p, no further than stop, into the whole number: as an
// integer while it has at most kExactDigits digits, then in double. Returns where it stopped.
static inline const unsigned char* takeDigits(const unsigned char* p, const unsigned char* stop,
                                              ScannedNumber& number) {
  if (number.digits < kExactDigits) {
    const unsigned char* const first = p;
    const unsigned char* const exactStop = cappedEnd(p, stop, kExactDigits - number.digits);
    uint64_t exact = number.exactWhole;
    while (p != exactStop && isDigit(*p)) exact = exact * 10 + uint64_t(*p++ - '0');
    number.exactWhole = exact;
    number.digits += int(p - first);
    if (number.digits < kExactDigits) return p;
  }
  if (p == stop || !isDigit(*p)) return p;
  const unsigned char* const first = p;
  double wide = number.digits == kExactDigits ? double(number.exactWhole) : number.wideWhole;
  while (p != stop && isDigit(*p)) wide = wide * 10.0 + double(*p++ - '0');
  number.wideWhole = wide;
  number.digits += int(p - first);
  return p;
}

static inline const unsigned char* takeExponentDigits(const unsigned char* p, const unsigned char* end,
                                                      ScannedNumber& number) {
  uint32_t exponent = number.exponentDigits;
  while (p != end && isDigit(*p)) exponent = exponent * 10u + uint32_t(*p++ - '0');
  number.exponentDigits = exponent;
  return p;
}

ScannedNumber ScanNumber(const unsigned char* begin, const unsigned char* end) {
  ScannedNumber number;
  const unsigned char* p = begin;
  int signCharacters = 0;
  if (p != end && (*p == '+' || *p == '-')) {
    number.negative = *p == '-';
    signCharacters = 1;
    ++p;
  }
  // Each run of digits may take only what is left of the thirty characters; a digit beyond them
  // is the fault.
  const unsigned char* stop = cappedEnd(p, end, kMaxMantissaCharacters - signCharacters);
  p = takeDigits(p, stop, number);
  if (p == stop && p != end && isDigit(*p)) {
    number.status = NumberStatus::TooLong;
    number.end = p;
    return number;
  }
  if (p != end && *p == '.') {
    ++p;
    stop = cappedEnd(p, end, kMaxMantissaCharacters - signCharacters - number.digits);
    const int integerDigits = number.digits;
    p = takeDigits(p, stop, number);
    number.fractionDigits = number.digits - integerDigits;
    if (p == stop && p != end && isDigit(*p)) {
      number.status = NumberStatus::TooLong;
      number.end = p;
      return number;
    }
  }
  if (number.digits == 0) {
    number.status = NumberStatus::NoDigits;
    number.end = p;
    return number;
  }
  // The exponent: a letter E or D with an optional sign, or a sign alone; a letter without
  // digits is exponent 0.
  if (p != end && ((*p | 0x20) == 'e' || (*p | 0x20) == 'd')) ++p;
  if (p != end && (*p == '+' || *p == '-')) {
    number.exponentNegative = *p == '-';
    ++p;
  }
  number.end = takeExponentDigits(p, end, number);
  return number;
}

void ScanMoreExponentDigits(ScannedNumber& number, const unsigned char* begin, const unsigned char* end) {
  number.end = takeExponentDigits(begin, end, number);
}

double NumberValue(const ScannedNumber& number) {
  const double whole = number.whole();
  const int64_t scale = number.fractionDigits - int64_t(int32_t(number.exponentBits()));
  double value = whole;
  // A zero mantissa is zero whatever its exponent: 0 times an infinite power would be no number.
  if (whole == 0) value = 0;
  else if (scale > 0) value = whole / powerOfTen(uint64_t(scale));
  else if (scale < 0) value = whole * powerOfTen(uint64_t(-scale));
  return number.negative ? -value : value;
}

// The conversion's powers of ten, made by its own rule, and the long exponent's continuation.
#include "textio/number_scanner.h"

#include <limits>

// The conversion's rounding steps, and a value beyond the single range becoming infinity, are
// those of IEEE arithmetic.
static_assert(std::numeric_limits<double>::is_iec559 && std::numeric_limits<float>::is_iec559);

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

static numberscan::PowerTable buildPowerTable() {
  numberscan::PowerTable table;
  for (int index = 0; index < numberscan::kPowerTableSize; ++index)
    table.power[index] = squareAndMultiply(uint64_t(index));
  return table;
}

// Filled before main by the same rule, so a lookup is a plain load with no first-use guard.
extern const numberscan::PowerTable numberscan::powerTable = buildPowerTable();

void ScanMoreExponentDigits(ScannedNumber& number, const unsigned char* begin, const unsigned char*) {
  number.end = numberscan::takeExponentDigits(begin, number);
}

double numberscan::farPowerOfTen(uint64_t n) { return squareAndMultiply(n); }


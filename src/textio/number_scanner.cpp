// The conversion's powers of ten beyond its table, and the long exponent's continuation.
#include "textio/number_scanner.h"

#include <limits>

// The conversion's rounding steps, and a value beyond the single range becoming infinity, are
// those of IEEE arithmetic.
static_assert(std::numeric_limits<double>::is_iec559 && std::numeric_limits<float>::is_iec559);

void ScanMoreExponentDigits(ScannedNumber& number, const unsigned char* begin, const unsigned char*) {
  number.end = numberscan::takeExponentDigits(begin, number);
}

double numberscan::farPowerOfTen(uint64_t n) { return numberscan::squareAndMultiply(n); }


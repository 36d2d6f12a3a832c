// The number grammar of free-form values and its conversion: one scan of a byte range into the
// parts of a number, and one rule that turns those parts into a value. The reader's statements,
// its plain-record scan and the field generator all use these two, so a text means one value
// wherever it is read.
#pragma once

#include <cstdint>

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
// first byte that does not fit, or at end, which reads as the end of the number. A caller whose
// bytes may go on past end sees end == number.end and scans again with more of them.
[[nodiscard]] ScannedNumber ScanNumber(const unsigned char* begin, const unsigned char* end);

// Takes more exponent digits, from begin, for a number whose scan reached the end of its bytes
// within its exponent digits (the only part that can be longer than kLongestNumberHead).
void ScanMoreExponentDigits(ScannedNumber& number, const unsigned char* begin, const unsigned char* end);

// The value of a Complete number: M divided by, or multiplied by, 10 to the power of its
// fraction digits less its exponent, the power computed by square and multiply in double with
// every product rounded (not the double nearest to it); then the sign. A real takes it rounded
// to single precision.
[[nodiscard]] double NumberValue(const ScannedNumber& number);

// The general fixed-column renderer, field by field into a text that goes out as one record.
#include "support/field_record_renderer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

namespace {

// A fixed-point text as its parts, before any byte is written.
struct FixedText {
  bool asterisks = false;
  bool negative = false;
  bool leadingZero = false;   // the "0" between the sign and the point
  int64_t digitCount = 0;     // digits of N; 0 when N = 0
  int leadCount = 0;          // significant digits kept, at most kSignificantDigits
  char lead[9] = {};
  int64_t length = 0;         // the text without its padding
};

constexpr int kSignificantDigits = 9;
constexpr uint32_t kLimbBase = 1000000000;   // nine decimal digits per limb
constexpr int kMaxLimbs = 40;                // 2^1024 has 309 digits

// Powers of ten that double precision holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

// Writes the decimal digits of value right to left ending before end; returns the first digit.
static char* decimalDigits(char* end, uint64_t value) {
  char* first = end;
  do {
    *--first = char('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return first;
}

static void putRun(std::string& text, char byte, int64_t count) {
  if (count > 0) text.append(size_t(count), byte);
}

static void renderIntText(std::string& out, int width, int64_t value) {
  if (width <= 0) return;
  char digits[21];   // twenty digits of an unsigned 64-bit magnitude and a sign
  char* end = digits + sizeof digits;
  uint64_t magnitude = value < 0 ? 0u - uint64_t(value) : uint64_t(value);
  char* first = decimalDigits(end, magnitude);
  if (value < 0) *--first = '-';
  int64_t length = end - first;
  if (length > width) {
    putRun(out, '*', width);
    return;
  }
  putRun(out, ' ', width - length);
  out.append(first, size_t(length));
}

// The digit count and the leading significant digits of a double that holds an integer of at
// least 2^64, by exact multi-digit arithmetic: no integer type can hold it.
static void describeHugeInteger(double value, FixedText& text) {
  uint64_t bits = std::bit_cast<uint64_t>(value);
  uint64_t mantissa = (bits & ((uint64_t(1) << 52) - 1)) | (uint64_t(1) << 52);
  int exponent = int((bits >> 52) & 0x7FF) - 1075;   // value = mantissa * 2^exponent, exponent > 0
  uint32_t limbs[kMaxLimbs];                            // base 10^9, least significant first
  int limbCount = 0;
  while (mantissa != 0) {
    limbs[limbCount++] = uint32_t(mantissa % kLimbBase);
    mantissa /= kLimbBase;
  }
  while (exponent > 0) {
    int shift = std::min(exponent, 28);   // a limb times 2^28 plus a carry stays within 64 bits
    uint64_t carry = 0;
    for (int index = 0; index < limbCount; ++index) {
      uint64_t product = (uint64_t(limbs[index]) << shift) + carry;
      limbs[index] = uint32_t(product % kLimbBase);
      carry = product / kLimbBase;
    }
    while (carry != 0) {
      limbs[limbCount++] = uint32_t(carry % kLimbBase);
      carry /= kLimbBase;
    }
    exponent -= shift;
  }
  char digits[18];
  char* end = digits + 9;
  char* first = decimalDigits(end, limbs[limbCount - 1]);
  uint32_t next = limbs[limbCount - 2];   // the value has at least 20 digits: two limbs or more
  for (int place = 8; place >= 0; --place) {
    end[place] = char('0' + next % 10);
    next /= 10;
  }
  text.digitCount = int64_t(end - first) + int64_t(9) * (limbCount - 1);
  text.leadCount = kSignificantDigits;
  std::memcpy(text.lead, first, kSignificantDigits);
}

// The parts of the text of x in a field of width w with d decimals.
static FixedText describeFixed(int width, int decimals, float value) {
  FixedText text;
  uint32_t bits = std::bit_cast<uint32_t>(value);
  if ((bits & 0x7F800000u) == 0x7F800000u) {
    text.asterisks = true;
    return text;
  }
  double magnitude = std::fabs(double(value));
  if (magnitude != 0) {
    double scale = decimals <= 22 ? kExactPowersOfTen[decimals] : kExactPowersOfTen[22];
    for (int power = 22; power < decimals && std::isfinite(scale); ++power) scale *= 10.0;
    // Two separately rounded double steps: the product, then the half added for rounding.
    double product = magnitude * scale;
    double rounded = product + 0.5;
    if (!std::isfinite(rounded)) {
      text.asterisks = true;
      return text;
    }
    if (rounded < 18446744073709551616.0) {
      uint64_t n = uint64_t(rounded);
      if (n != 0) {
        char digits[20];
        char* end = digits + sizeof digits;
        char* first = decimalDigits(end, n);
        text.digitCount = end - first;
        text.leadCount = int(std::min<int64_t>(text.digitCount, kSignificantDigits));
        std::memcpy(text.lead, first, size_t(text.leadCount));
      }
    } else {
      if (width < 21) {   // twenty digits and the point already exceed the field
        text.asterisks = true;
        return text;
      }
      describeHugeInteger(rounded, text);
    }
  }
  text.negative = text.digitCount != 0 && (bits >> 31) != 0;
  int64_t integerDigits = std::max<int64_t>(text.digitCount - decimals, 0);
  text.length = (text.negative ? 1 : 0) + integerDigits + 1 + decimals;
  if (integerDigits == 0 && text.length < width) {
    text.leadingZero = true;
    ++text.length;
  }
  if (text.length > width) text.asterisks = true;
  return text;
}

// Digits first to last - 1 of N (0 is the most significant), zeros past the kept ones.
static void putDigits(std::string& out, const FixedText& text, int64_t first, int64_t last) {
  int64_t keptEnd = std::min<int64_t>(last, text.leadCount);
  for (int64_t place = first; place < keptEnd; ++place) out.push_back(text.lead[place]);
  putRun(out, '0', last - std::max<int64_t>(first, keptEnd));
}

static void renderFixedText(std::string& out, int width, int decimals, float value) {
  if (width <= 0) return;
  decimals = std::max(decimals, 0);
  FixedText text = describeFixed(width, decimals, value);
  if (text.asterisks) {
    putRun(out, '*', width);
    return;
  }
  putRun(out, ' ', width - text.length);
  if (text.negative) out.push_back('-');
  if (text.leadingZero) out.push_back('0');
  if (text.digitCount > decimals) {
    putDigits(out, text, 0, text.digitCount - decimals);
    out.push_back('.');
    putDigits(out, text, text.digitCount - decimals, text.digitCount);
    return;
  }
  out.push_back('.');
  putRun(out, '0', decimals - text.digitCount);
  putDigits(out, text, 0, text.digitCount);
}

void RenderIntField(char* out, int width, int64_t value) {
  std::string text;
  renderIntText(text, width, value);
  std::memcpy(out, text.data(), text.size());
}

void RenderFixedField(char* out, int width, int decimals, float value) {
  std::string text;
  renderFixedText(text, width, decimals, value);
  std::memcpy(out, text.data(), text.size());
}

int WriteFieldRecord(Units& units, int32_t unitNumber, const FieldDescriptor* fields, int fieldCount,
                     const FieldValue* values) {
  std::string text;
  int64_t column = 0;
  const FieldValue* value = values;
  for (int index = 0; index < fieldCount; ++index) {
    const FieldDescriptor& field = fields[index];
    int width = std::max(field.width, 0);
    if (field.kind == FieldKind::SkipColumns) {
      column += width;
      continue;
    }
    // Skipped columns become blanks only once a field follows them.
    putRun(text, ' ', column - int64_t(text.size()));
    if (field.kind == FieldKind::IntField)
      renderIntText(text, width, value->integer);
    else
      renderFixedText(text, width, field.decimals, value->real);
    ++value;
    column += width;
  }
  return WriteTextRecord(units, unitNumber, text.data(), text.size());
}

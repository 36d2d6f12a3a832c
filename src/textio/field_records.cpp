// Fixed-column records: the general renderer for any descriptor sequence, and the two records of
// the mesh files rendered straight into the unit's buffer by integer arithmetic.
#include "textio/field_records.h"

#include "textio/unit_state.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace {

// Where rendered bytes go: a caller's memory, or a unit through a small staging area that is
// handed to PutBytes whenever it fills, so the unit's buffer sees the bytes as PutBytes puts them.
struct ByteSink {
  unsigned char* start;
  unsigned char* at;
  unsigned char* limit;
  TextUnit* unit;   // nullptr: memory
  int status;
};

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

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

}  // namespace

static void drainSink(ByteSink& sink) {
  if (sink.unit != nullptr && sink.status == 0 && sink.at != sink.start)
    sink.status = PutBytes(*sink.unit, sink.start, size_t(sink.at - sink.start));
  sink.at = sink.start;
}

static inline void putByte(ByteSink& sink, char byte) {
  if (sink.at == sink.limit) drainSink(sink);
  *sink.at++ = static_cast<unsigned char>(byte);
}

static void putRun(ByteSink& sink, char byte, int64_t count) {
  for (int64_t index = 0; index < count; ++index) putByte(sink, byte);
}

static void putText(ByteSink& sink, const char* text, int64_t count) {
  for (int64_t index = 0; index < count; ++index) putByte(sink, text[index]);
}

// Writes the decimal digits of value right to left ending before end; returns the first digit.
static char* decimalDigits(char* end, uint64_t value) {
  char* first = end;
  do {
    *--first = char('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return first;
}

static void renderIntText(ByteSink& sink, int width, int64_t value) {
  if (width <= 0) return;
  char digits[21];   // twenty digits of an unsigned 64-bit magnitude and a sign
  char* end = digits + sizeof digits;
  uint64_t magnitude = value < 0 ? 0u - uint64_t(value) : uint64_t(value);
  char* first = decimalDigits(end, magnitude);
  if (value < 0) *--first = '-';
  int64_t length = end - first;
  if (length > width) {
    putRun(sink, '*', width);
    return;
  }
  putRun(sink, ' ', width - length);
  putText(sink, first, length);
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
static void putDigits(ByteSink& sink, const FixedText& text, int64_t first, int64_t last) {
  int64_t keptEnd = std::min<int64_t>(last, text.leadCount);
  for (int64_t place = first; place < keptEnd; ++place) putByte(sink, text.lead[place]);
  putRun(sink, '0', last - std::max<int64_t>(first, keptEnd));
}

static void renderFixedText(ByteSink& sink, int width, int decimals, float value) {
  if (width <= 0) return;
  decimals = std::max(decimals, 0);
  FixedText text = describeFixed(width, decimals, value);
  if (text.asterisks) {
    putRun(sink, '*', width);
    return;
  }
  putRun(sink, ' ', width - text.length);
  if (text.negative) putByte(sink, '-');
  if (text.leadingZero) putByte(sink, '0');
  if (text.digitCount > decimals) {
    putDigits(sink, text, 0, text.digitCount - decimals);
    putByte(sink, '.');
    putDigits(sink, text, text.digitCount - decimals, text.digitCount);
    return;
  }
  putByte(sink, '.');
  putRun(sink, '0', decimals - text.digitCount);
  putDigits(sink, text, 0, text.digitCount);
}

void RenderIntField(char* out, int width, int64_t value) {
  unsigned char* start = reinterpret_cast<unsigned char*>(out);
  ByteSink sink{start, start, start + std::max(width, 0), nullptr, 0};
  renderIntText(sink, width, value);
}

void RenderFixedField(char* out, int width, int decimals, float value) {
  unsigned char* start = reinterpret_cast<unsigned char*>(out);
  ByteSink sink{start, start, start + std::max(width, 0), nullptr, 0};
  renderFixedText(sink, width, decimals, value);
}

int WriteFieldRecord(Units& units, int32_t unitNumber, const FieldDescriptor* fields, int fieldCount,
                     const FieldValue* values) {
  TextUnit* unit = nullptr;
  if (int status = BeginRecord(units, unitNumber, unit); status != 0) return status;
  unsigned char staging[256];
  ByteSink sink{staging, staging, staging + sizeof staging, unit, 0};
  const FieldValue* value = values;
  for (int index = 0; index < fieldCount && sink.status == 0; ++index) {
    const FieldDescriptor& field = fields[index];
    int width = std::max(field.width, 0);
    if (field.kind == FieldKind::SkipColumns) {
      unit->column += width;
      continue;
    }
    // Skipped columns become blanks only once a field follows them.
    putRun(sink, ' ', unit->column - unit->highWaterColumn);
    if (field.kind == FieldKind::IntField)
      renderIntText(sink, width, value->integer);
    else
      renderFixedText(sink, width, field.decimals, value->real);
    ++value;
    unit->column += width;
    unit->highWaterColumn = unit->column;
  }
  drainSink(sink);
  if (sink.status != 0) return sink.status;
  return EndRecord(*unit);
}

// Writes the decimal digits of magnitude (0 gives "0") right to left, ending before end, two at
// a time from the pair table; returns the first digit.
static inline unsigned char* putDigitsBefore(unsigned char* end, uint32_t magnitude) {
  unsigned char* at = end;
  while (magnitude >= 100) {
    uint32_t pair = magnitude % 100;
    magnitude /= 100;
    at -= 2;
    std::memcpy(at, kDigitPairs + 2 * pair, 2);
  }
  if (magnitude >= 10) {
    at -= 2;
    std::memcpy(at, kDigitPairs + 2 * magnitude, 2);
  } else {
    *--at = static_cast<unsigned char>('0' + magnitude);
  }
  return at;
}

// IntField 6 into out[0..5].
static inline void renderIntSix(unsigned char* out, int64_t value) {
  std::memset(out, ' ', 6);
  uint32_t magnitude;
  if (value >= 0 && value < 1000000) {
    magnitude = uint32_t(value);
  } else if (value < 0 && value > -100000) {
    magnitude = uint32_t(-value);
  } else {
    std::memset(out, '*', 6);
    return;
  }
  unsigned char* at = putDigitsBefore(out + 6, magnitude);
  if (value < 0) *--at = '-';
}

// FixedField 10.2 into out[0..9]. N < 10^9 has at most nine digits, so every digit is kept.
static inline void renderFixedTenTwo(unsigned char* out, float value) {
  uint32_t bits = std::bit_cast<uint32_t>(value);
  double rounded = std::fabs(double(value)) * 100.0 + 0.5;
  // An infinity or a NaN fails the comparison too; ten digits and the point exceed ten columns.
  if ((bits & 0x7F800000u) == 0x7F800000u || !(rounded < 1e9)) {
    std::memset(out, '*', 10);
    return;
  }
  uint32_t n = uint32_t(rounded);
  bool negative = n != 0 && (bits >> 31) != 0;
  if (negative && n >= 100000000) {
    std::memset(out, '*', 10);
    return;
  }
  std::memset(out, ' ', 10);
  std::memcpy(out + 8, kDigitPairs + 2 * (n % 100), 2);
  out[7] = '.';
  uint32_t integerPart = n / 100;
  unsigned char* at = out + 7;
  // With no integer digits the text is never wider than four columns, so the "0" always fits.
  at = putDigitsBefore(at, integerPart);
  if (negative) *--at = '-';
}

// Puts one record of byteCount bytes and its line end into the unit, as BeginRecord's caller
// would with PutBytes and EndRecord. A file unit that keeps room after the record gets it
// rendered in place; otherwise the body goes through PutBytes, which writes out the buffer
// exactly when it fills, and EndRecord frames the end.
template <size_t byteCount, typename Render>
[[nodiscard]] static inline int putRecord(TextUnit& unit, Render render) {
  WriteBuffer& out = unit.out;
  if (unit.layout == RecordLayout::PlainLayout && !unit.flushEachRecord &&
      out.used + byteCount + 2 < kWriteBufferBytes) {
    unsigned char* at = out.bytes + out.used;
    render(at);
    at[byteCount] = '\r';
    at[byteCount + 1] = '\n';
    out.used += byteCount + 2;
    unit.column = 0;
    unit.highWaterColumn = 0;
    return 0;
  }
  unsigned char body[byteCount];
  render(body);
  if (int status = PutBytes(unit, body, byteCount); status != 0) return status;
  unit.column = int(byteCount);
  unit.highWaterColumn = int(byteCount);
  return EndRecord(unit);
}

void RenderVertexRecord(unsigned char* body, int64_t vertexNumber, float x, float y, float z) {
  renderIntSix(body, vertexNumber);
  body[6] = ' ';
  renderFixedTenTwo(body + 7, x);
  body[17] = ' ';
  renderFixedTenTwo(body + 18, y);
  body[28] = ' ';
  renderFixedTenTwo(body + 29, z);
}

void RenderTriangleRecord(unsigned char* body, int64_t triangleNumber, int64_t firstVertex,
                          int64_t secondVertex, int64_t thirdVertex) {
  body[0] = ' ';
  renderIntSix(body + 1, triangleNumber);
  body[7] = ' ';
  renderIntSix(body + 8, firstVertex);
  body[14] = ' ';
  renderIntSix(body + 15, secondVertex);
  body[21] = ' ';
  renderIntSix(body + 22, thirdVertex);
}

int WriteVertexRecord(Units& units, int32_t unitNumber, int64_t vertexNumber, float x, float y, float z) {
  TextUnit* unit = nullptr;
  if (int status = BeginRecord(units, unitNumber, unit); status != 0) return status;
  return putRecord<kVertexRecordColumns>(*unit, [&](unsigned char* body) {
    RenderVertexRecord(body, vertexNumber, x, y, z);
  });
}

int WriteTriangleRecord(Units& units, int32_t unitNumber, int64_t triangleNumber, int64_t firstVertex,
                        int64_t secondVertex, int64_t thirdVertex) {
  TextUnit* unit = nullptr;
  if (int status = BeginRecord(units, unitNumber, unit); status != 0) return status;
  return putRecord<kTriangleRecordColumns>(*unit, [&](unsigned char* body) {
    RenderTriangleRecord(body, triangleNumber, firstVertex, secondVertex, thirdVertex);
  });
}

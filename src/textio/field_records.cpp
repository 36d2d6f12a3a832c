// Fixed-column records: the two records of the mesh files rendered straight into the unit's
// buffer by integer arithmetic.
#include "textio/field_records.h"

#include "textio/unit_state.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

}  // namespace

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

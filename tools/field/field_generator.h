// The field generator behind isomesh-field: analytic fields on an N x N x N or NX x NY x NZ grid,
// the longest axis with half-extent 1.0 and a spacing that the program's own count rule turns
// into exactly its point count, the other axes with the half-extents that give theirs, and the
// matching level list, rendered with integer digit code into large blocks.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "conversion/field_grid.h"
#include "textio/number_scanner.h"

namespace fieldgen {

enum class FieldShape { Sphere, Gyroid, Noise };

constexpr int32_t kMinPointsPerAxis = 2;
constexpr int32_t kMaxPointsPerAxis = 1290;   // 1290³ still fits the 32-bit NP
constexpr int32_t kMaxLevels = 9999;          // "gyroid-9999.msh" is the longest 15-character name
constexpr int kValueDigits = 7;
constexpr int kSpacingDigits = 9;             // nine significant digits bring any float back exactly
constexpr size_t kMaxNumberBytes = 24;        // the longest text FormatSignificant writes
constexpr size_t kDefaultBlockBytes = size_t(4) << 20;
constexpr size_t kMinBlockBytes = 256;

struct FieldRequest {
  FieldShape shape = FieldShape::Sphere;
  int32_t pointsPerAxis = 0;     // a cubic grid: this count on every axis
  int32_t axisPoints[3] = {};    // otherwise, when axisPoints[0] is not 0: NX, NY, NZ
  int32_t levelCount = 1;
  std::string fieldFileName;     // as given, or "KIND-N.txt" / "KIND-NXxNYxNZ.txt"
};

inline bool IsCubic(const FieldRequest& request) { return request.axisPoints[0] == 0; }

// The point counts of the three axes.
inline void AxisCounts(const FieldRequest& request, int32_t (&counts)[3]) {
  for (int axis = 0; axis < 3; ++axis)
    counts[axis] = IsCubic(request) ? request.pointsPerAxis : request.axisPoints[axis];
}

// "N", or "NXxNYxNZ" as the generator names and titles the grid.
inline std::string GridName(const FieldRequest& request) {
  if (IsCubic(request)) return std::to_string(request.pointsPerAxis);
  return std::to_string(request.axisPoints[0]) + "x" + std::to_string(request.axisPoints[1]) +
         "x" + std::to_string(request.axisPoints[2]);
}

inline const char* ShapeName(FieldShape shape) {
  switch (shape) {
    case FieldShape::Sphere: return "sphere";
    case FieldShape::Gyroid: return "gyroid";
    case FieldShape::Noise: return "noise";
  }
  return "";
}

inline bool ParseShape(const char* text, FieldShape& shape) {
  for (FieldShape candidate : {FieldShape::Sphere, FieldShape::Gyroid, FieldShape::Noise}) {
    if (std::strcmp(text, ShapeName(candidate)) == 0) {
      shape = candidate;
      return true;
    }
  }
  return false;
}

// A decimal count from low to high inclusive, digits only.
inline bool ParseCount(const char* text, int32_t low, int32_t high, int32_t& count) {
  if (*text == '\0') return false;
  int64_t value = 0;
  for (const char* digit = text; *digit != '\0'; ++digit) {
    if (*digit < '0' || *digit > '9') return false;
    value = value * 10 + (*digit - '0');
    if (value > high) return false;
  }
  if (value < low) return false;
  count = int32_t(value);
  return true;
}

// "N" (a cubic grid) or "NXxNYxNZ", each count from 2 to 1290.
inline bool ParseGrid(const char* text, FieldRequest& request) {
  const char* first = std::strchr(text, 'x');
  if (first == nullptr) {
    request.axisPoints[0] = request.axisPoints[1] = request.axisPoints[2] = 0;
    return ParseCount(text, kMinPointsPerAxis, kMaxPointsPerAxis, request.pointsPerAxis);
  }
  const char* second = std::strchr(first + 1, 'x');
  if (second == nullptr || std::strchr(second + 1, 'x') != nullptr) return false;
  const std::string parts[3] = {std::string(text, first), std::string(first + 1, second),
                                std::string(second + 1)};
  for (int axis = 0; axis < 3; ++axis)
    if (!ParseCount(parts[axis].c_str(), kMinPointsPerAxis, kMaxPointsPerAxis,
                    request.axisPoints[axis]))
      return false;
  request.pointsPerAxis = 0;
  return true;
}

// KIND GRID [LEVELS] [FIELD_FILE], as argv without the program name, GRID as ParseGrid takes
// it. Returns false on bad arguments.
inline bool ParseArguments(int argumentCount, const char* const* arguments, FieldRequest& request) {
  if (argumentCount < 2 || argumentCount > 4) return false;
  if (!ParseShape(arguments[0], request.shape)) return false;
  if (!ParseGrid(arguments[1], request)) return false;
  request.levelCount = 1;
  if (argumentCount >= 3 && !ParseCount(arguments[2], 1, kMaxLevels, request.levelCount))
    return false;
  if (argumentCount == 4) {
    if (arguments[3][0] == '\0') return false;
    request.fieldFileName = arguments[3];
  } else {
    request.fieldFileName = std::string(ShapeName(request.shape)) + "-" + GridName(request) + ".txt";
  }
  return true;
}

// 10^n for 0 <= n <= 22, every one exact in double precision, for writing numbers.
inline double ExactPowerOfTen(int n) {
  static const double kPowers[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  return kPowers[n];
}

// Appends the decimal digits of value (below 10^count) as exactly count digits.
inline char* AppendDigits(char* out, uint64_t value, int count) {
  for (int place = count - 1; place >= 0; --place) {
    out[place] = char('0' + value % 10);
    value /= 10;
  }
  return out + count;
}

// Writes value rounded to digits (at most 9) significant digits: fixed notation from 1E-5 up to
// 10^digits, "d.dddE-xx" outside it, "0.0" for magnitudes below 1E-13 (none of the fields comes
// near them). Returns the number of bytes written, at most kMaxNumberBytes.
inline size_t FormatSignificant(double value, int digits, char* out) {
  char* cursor = out;
  double magnitude = std::fabs(value);
  if (!(magnitude >= 1e-13) || magnitude >= 1e22) {
    std::memcpy(cursor, "0.0", 3);
    return 3;
  }
  if (value < 0) *cursor++ = '-';
  // The decimal exponent by comparison; the rounding below corrects a guess that is one off.
  int exponent = 0;
  while (exponent < 21 && magnitude >= ExactPowerOfTen(exponent + 1)) ++exponent;
  while (exponent > -13 && (exponent >= 0 ? magnitude / ExactPowerOfTen(exponent)
                                           : magnitude * ExactPowerOfTen(-exponent)) < 1.0)
    --exponent;
  const uint64_t lowest = uint64_t(ExactPowerOfTen(digits - 1));
  uint64_t mantissa = 0;
  for (;;) {
    int shift = digits - 1 - exponent;
    double scaled = shift >= 0 ? magnitude * ExactPowerOfTen(shift)
                               : magnitude / ExactPowerOfTen(-shift);
    mantissa = uint64_t(std::nearbyint(scaled));
    if (mantissa >= lowest * 10) {
      ++exponent;
      continue;
    }
    if (mantissa < lowest) {
      --exponent;
      continue;
    }
    break;
  }
  if (exponent >= 0 && exponent < digits) {
    uint64_t scale = uint64_t(ExactPowerOfTen(digits - 1 - exponent));
    cursor = AppendDigits(cursor, mantissa / scale, exponent + 1);
    *cursor++ = '.';
    if (exponent == digits - 1) *cursor++ = '0';
    else cursor = AppendDigits(cursor, mantissa % scale, digits - 1 - exponent);
    return size_t(cursor - out);
  }
  if (exponent < 0 && exponent >= -5) {
    *cursor++ = '0';
    *cursor++ = '.';
    for (int zero = 0; zero < -exponent - 1; ++zero) *cursor++ = '0';
    cursor = AppendDigits(cursor, mantissa, digits);
    return size_t(cursor - out);
  }
  cursor = AppendDigits(cursor, mantissa / lowest, 1);
  *cursor++ = '.';
  cursor = AppendDigits(cursor, mantissa % lowest, digits - 1);
  *cursor++ = 'E';
  *cursor++ = exponent < 0 ? '-' : '+';
  cursor = AppendDigits(cursor, uint64_t(exponent < 0 ? -exponent : exponent), 2);
  return size_t(cursor - out);
}

// The single-precision value the field reader takes from a text that FormatSignificant wrote
// (at most kMaxNumberBytes), by the reader's own scan and conversion.
inline float ReadAsFieldValue(const char* text, size_t length) {
  unsigned char bytes[kMaxNumberBytes + 1] = {};   // the 0 after the text ends the scan
  if (length > kMaxNumberBytes) length = kMaxNumberBytes;
  std::memcpy(bytes, text, length);
  return float(NumberValue(ScanNumber(bytes, bytes + length)));
}

// The spacing of an N-point grid over [-1, 1] as the field file states it.
struct Spacing {
  float h = 0;
  char text[kMaxNumberBytes] = {};
  size_t textLength = 0;
};

inline int32_t CountForSpacing(float h) { return AxisPointCount(1.0f, ReciprocalSpacing(h)); }

// Finds the spacing nearest 2/(N-1) whose written text the program reads back as a spacing that
// its count rule turns into exactly N points: upward while the count is too high, downward while
// it is too low. Returns false when no float nearby gives N (none of 2 to 1290 does that).
inline bool ChooseSpacing(int32_t pointsPerAxis, Spacing& spacing) {
  float candidate = 2.0f / float(pointsPerAxis - 1);
  for (int step = 0; step < 1000; ++step) {
    spacing.textLength = FormatSignificant(candidate, kSpacingDigits, spacing.text);
    spacing.h = ReadAsFieldValue(spacing.text, spacing.textLength);
    int32_t count = CountForSpacing(spacing.h);
    if (count == pointsPerAxis) return true;
    candidate = std::nextafter(candidate, count > pointsPerAxis ? 2.0f : 0.0f);
  }
  return false;
}

// The half-extent of an axis of count points at spacing h, as the field file states it.
struct HalfExtent {
  float e = 0;
  char text[kMaxNumberBytes] = {};
  size_t textLength = 0;
};

// Finds the half-extent nearest (count - 1)·h/2 whose written text the program reads back as one
// that its count rule turns into exactly count points at spacing h, as ChooseSpacing does for h.
// Returns false when no float nearby gives count.
inline bool ChooseHalfExtent(int32_t count, float h, HalfExtent& extent) {
  const long double r = ReciprocalSpacing(h);
  float candidate = float(double(count - 1) * double(h) / 2.0);
  for (int step = 0; step < 1000; ++step) {
    extent.textLength = FormatSignificant(candidate, kSpacingDigits, extent.text);
    extent.e = ReadAsFieldValue(extent.text, extent.textLength);
    const int32_t got = AxisPointCount(extent.e, r);
    if (got == count) return true;
    candidate = std::nextafter(candidate, got > count ? 0.0f : 2.0f);
  }
  return false;
}

// The grid as the field file states it: the spacing of the longest axis over [-1, 1], and each
// axis's half-extent, 1.0 ("1.0") for every axis as long as the longest.
struct GridLayout {
  int32_t counts[3] = {};
  Spacing spacing;
  HalfExtent extents[3];
};

inline bool ChooseLayout(const FieldRequest& request, GridLayout& layout) {
  AxisCounts(request, layout.counts);
  int32_t longest = layout.counts[0];
  for (int32_t count : layout.counts) longest = count > longest ? count : longest;
  if (!ChooseSpacing(longest, layout.spacing)) return false;
  for (int axis = 0; axis < 3; ++axis) {
    HalfExtent& extent = layout.extents[axis];
    if (layout.counts[axis] == longest) {
      extent.e = 1.0f;
      std::memcpy(extent.text, "1.0", 3);
      extent.textLength = 3;
    } else if (!ChooseHalfExtent(layout.counts[axis], layout.spacing.h, extent)) {
      return false;
    }
  }
  return true;
}

// The coordinates along one axis as the program rebuilds them: a running single-precision sum
// from -e (-1 unless given) in steps of h.
inline void AxisCoordinates(float e, float h, int32_t count, float* coordinates) {
  float running = -e;
  for (int32_t index = 0; index < count; ++index) {
    coordinates[index] = running;
    running = running + h;
  }
}
inline void AxisCoordinates(float h, int32_t count, float* coordinates) {
  AxisCoordinates(1.0f, h, count, coordinates);
}

// The iso-level s (1-based) of levelCount levels for the shape: one level at the shape's own
// value (sphere 0.5, gyroid 0, noise 0.5), or levelCount levels spread evenly over sphere
// 0.3..0.8, gyroid -0.5..0.5, noise 0.25..0.75.
inline double LevelValue(FieldShape shape, int32_t levelCount, int32_t levelNumber) {
  double low = 0, high = 0, single = 0;
  switch (shape) {
    case FieldShape::Sphere: low = 0.3, high = 0.8, single = 0.5; break;
    case FieldShape::Gyroid: low = -0.5, high = 0.5, single = 0.0; break;
    case FieldShape::Noise: low = 0.25, high = 0.75, single = 0.5; break;
  }
  if (levelCount == 1) return single;
  return low + (high - low) * double(levelNumber - 1) / double(levelCount - 1);
}

// A 64-bit mix of the point index (a fixed, well-spread bijection), for the noise field.
inline uint64_t MixIndex(uint64_t index) {
  uint64_t z = index + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Collects bytes into a block and hands each full block to emit(const char*, size_t).
template <typename Emit>
class BlockWriter {
 public:
  BlockWriter(char* block, size_t blockBytes, Emit& emit)
      : block_(block), capacity_(blockBytes), emit_(emit) {}
  // Room for one more record of at most recordBytes; false when emitting failed.
  bool reserve(size_t recordBytes) {
    if (used_ + recordBytes <= capacity_) return true;
    return flush();
  }
  char* cursor() { return block_ + used_; }
  void advance(size_t byteCount) { used_ += byteCount; }
  void append(const char* bytes, size_t byteCount) {
    std::memcpy(block_ + used_, bytes, byteCount);
    used_ += byteCount;
  }
  bool flush() {
    if (used_ == 0) return true;
    bool written = emit_(block_, used_);
    used_ = 0;
    return written;
  }

 private:
  char* block_;
  size_t capacity_;
  size_t used_ = 0;
  Emit& emit_;
};

// Writes the whole field file for request through emit, in blocks of blockBytes (at least
// kMinBlockBytes). The shapes are taken over the box of the half-extents scaled to [-1, 1] on
// every axis: the sphere is the distance from the centre in those units, the gyroid has four
// periods across the box on every axis.
// Returns false when the spacing cannot be found, memory is short or emit fails.
template <typename Emit>
bool WriteFieldFile(const FieldRequest& request, size_t blockBytes, Emit& emit) {
  if (blockBytes < kMinBlockBytes) return false;   // the header record must fit one block
  GridLayout layout;
  if (!ChooseLayout(request, layout)) return false;
  const int32_t nx = layout.counts[0], ny = layout.counts[1], nz = layout.counts[2];
  // Per-axis tables: the coordinates as the program rebuilds them, then what each shape needs of
  // them, so the inner loop does a few multiplications per point.
  std::unique_ptr<float[]> axis[3];
  std::unique_ptr<double[]> first[3], second[3];
  for (int a = 0; a < 3; ++a) {
    const size_t count = size_t(layout.counts[a]);
    axis[a].reset(new (std::nothrow) float[count]);
    first[a].reset(new (std::nothrow) double[count]);
    second[a].reset(new (std::nothrow) double[count]);
    if (!axis[a] || !first[a] || !second[a]) return false;
  }
  std::unique_ptr<char[]> block(new (std::nothrow) char[blockBytes]);
  if (!block) return false;
  const double w = 4.0 * 3.14159265358979323846;
  for (int a = 0; a < 3; ++a) {
    const float e = layout.extents[a].e;
    AxisCoordinates(e, layout.spacing.h, layout.counts[a], axis[a].get());
    for (int32_t index = 0; index < layout.counts[a]; ++index) {
      // Divided by a half-extent of 1.0 the coordinate stays exactly what it is.
      const double coordinate = double(axis[a][index]) / double(e);
      if (request.shape == FieldShape::Sphere) {
        first[a][index] = coordinate * coordinate;
      } else {
        first[a][index] = std::sin(w * coordinate);
        second[a][index] = std::cos(w * coordinate);
      }
    }
  }

  BlockWriter<Emit> out(block.get(), blockBytes, emit);
  auto text = [](const auto& number) { return std::string(number.text, number.textLength); };
  std::string header = std::to_string(int64_t(nx) * ny * nz) + "\r\n" + text(layout.extents[0]) +
                       " " + text(layout.extents[1]) + " " + text(layout.extents[2]) + "\r\n" +
                       text(layout.spacing) + "\r\n" + ShapeName(request.shape) + " field, " +
                       (IsCubic(request)
                            ? std::to_string(nx) + " points per axis from -1.0"
                            : GridName(request) + " points from minus the half-extents") +
                       " in steps of the spacing\r\n";
  if (!out.reserve(header.size())) return false;
  out.append(header.data(), header.size());

  const double *sx = first[0].get(), *sy = first[1].get(), *sz = first[2].get();
  const double *cx = second[0].get(), *cy = second[1].get(), *cz = second[2].get();
  uint64_t pointIndex = 0;
  for (int32_t i = 0; i < nx; ++i) {
    for (int32_t j = 0; j < ny; ++j) {
      for (int32_t k = 0; k < nz; ++k, ++pointIndex) {
        double value = 0;
        switch (request.shape) {
          case FieldShape::Sphere: value = std::sqrt(sx[i] + sy[j] + sz[k]); break;
          case FieldShape::Gyroid: value = sx[i] * cy[j] + sy[j] * cz[k] + sz[k] * cx[i]; break;
          case FieldShape::Noise: value = double(MixIndex(pointIndex) >> 40) * 0x1p-24; break;
        }
        if (!out.reserve(kMaxNumberBytes + 2)) return false;
        size_t length = FormatSignificant(value, kValueDigits, out.cursor());
        out.advance(length);
        out.append("\r\n", 2);
      }
    }
  }
  return out.flush();
}

// The level list text: the count, then one "value name" record per level, names "KIND-s.msh".
inline std::string LevelListText(FieldShape shape, int32_t levelCount) {
  std::string text = std::to_string(levelCount) + "\r\n";
  char number[kMaxNumberBytes];
  for (int32_t level = 1; level <= levelCount; ++level) {
    size_t length = FormatSignificant(LevelValue(shape, levelCount, level), kValueDigits, number);
    text.append(number, length);
    text += std::string(" ") + ShapeName(shape) + "-" + std::to_string(level) + ".msh\r\n";
  }
  return text;
}

}  // namespace fieldgen

// The NumPy and raw loaders, and what every loader shares: the strides of a stored order, the
// room for the values and the search for values that are not finite numbers.
#include "array_sources.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#include <xtensor/xnpy.hpp>

#include "element_conversion.h"
#include "input_file.h"
#include "worker_threads.h"

namespace importer {

namespace {

// NumPy writes headers of a few hundred bytes; one far longer is a damaged or hostile file.
constexpr uint32_t kMaxNpyHeaderBytes = 1 << 20;

}  // namespace

// Matches the whole name exactly and case-sensitively, so "Float32" is refused. On false, type
// keeps the value it came in with.
bool ParseElementType(const std::string& name, ElementType& type) {
  static const struct { const char* name; ElementType type; } kNames[] = {
      {"int8", ElementType::Int8},       {"uint8", ElementType::UInt8},
      {"int16", ElementType::Int16},     {"uint16", ElementType::UInt16},
      {"int32", ElementType::Int32},     {"uint32", ElementType::UInt32},
      {"int64", ElementType::Int64},     {"uint64", ElementType::UInt64},
      {"float32", ElementType::Float32}, {"float64", ElementType::Float64}};
  for (const auto& entry : kNames) {
    if (name == entry.name) {
      type = entry.type;
      return true;
    }
  }
  return false;
}

// Strides count elements, not bytes, and come from array.shape, so the shape must be filled in
// first. For shape (2, 3, 4), row-major order gives strides 12, 4, 1 and column-major gives 1, 2,
// 6. Element (i, j, k) is then at i * strides[0] + j * strides[1] + k * strides[2].
void SetStrides(SourceArray& array, StorageOrder order) {
  const int64_t* n = array.shape;
  if (order == StorageOrder::RowMajor) {
    array.strides[0] = n[1] * n[2];
    array.strides[1] = n[2];
    array.strides[2] = 1;
  } else {
    array.strides[0] = 1;
    array.strides[1] = n[0];
    array.strides[2] = n[0] * n[1];
  }
}

static const char* orderName(StorageOrder order) {
  return order == StorageOrder::RowMajor ? "row-major" : "column-major";
}

bool AllocateValues(SourceArray& array, int64_t count) {
  // Not zeroed: every value is written by the conversion, and the first touch of the pages is
  // then spread over its threads.
  array.values.reset(new (std::nothrow) float[size_t(count)]);
  // A failed allocation leaves the count at 0, so valueCount does not promise values that are not
  // there.
  array.valueCount = array.values ? count : 0;
  return array.values != nullptr;
}

// The array index (i, j, k) of the element stored at offset.
static void arrayIndexOf(const SourceArray& array, int64_t offset, int64_t (&index)[3]) {
  int axes[3] = {0, 1, 2};
  std::sort(axes, axes + 3, [&](int a, int b) { return array.strides[a] > array.strides[b]; });
  // Each division takes one index and hands the remainder to the next smaller stride. With strides
  // 12, 4, 1, offset 17 gives 1 remainder 5, then 1 remainder 1, then 1, so the index is (1, 1,
  // 1).
  for (int axis : axes) {
    index[axis] = offset / array.strides[axis];
    offset %= array.strides[axis];
  }
}

// Splits the stored values into contiguous ranges, scans them through RunParts, then merges the
// tallies. The reported first value is the first in storage order, which for a column-major array
// need not be the lowest in (i, j, k) order. The strides must be set beforehand, because they turn
// the offset back into an index.
NonFiniteValues FindNonFinite(const SourceArray& array, int threadCount) {
  const int64_t count = array.valueCount;
  // One part for each full 2^20 values, at least one and no more than the threads: 5,000,000
  // values give 4 parts, or 3 when threadCount is 3. Small arrays are scanned in a single part.
  const int parts = int(std::clamp<int64_t>(count >> 20, 1, std::max(threadCount, 1)));
  // Each part writes just its own slot in both vectors, so the parts share no counter and need no
  // lock.
  std::vector<int64_t> found(size_t(parts), 0), first(size_t(parts), -1);
  auto scan = [&](int part) {
    const float* values = array.values.get();
    // A part's end is computed by the same formula as the next part's start, so rounding leaves
    // neither a gap nor an overlap, and the last part ends at count.
    for (int64_t offset = count * part / parts, end = count * (part + 1) / parts; offset < end; ++offset) {
      if (std::isfinite(values[offset])) continue;
      if (found[size_t(part)]++ == 0) first[size_t(part)] = offset;
    }
  };
  (void)RunParts(parts, scan);   // the scan asks for no memory
  NonFiniteValues result;
  for (int part = 0; part < parts; ++part) {
    if (found[size_t(part)] == 0) continue;
    // Parts are visited in ascending offset order, so the first one with a hit holds the lowest
    // offset of all. Later parts add only to the count.
    if (result.count == 0) {
      arrayIndexOf(array, first[size_t(part)], result.firstIndex);
      result.firstValue = array.values[first[size_t(part)]];
    }
    result.count += found[size_t(part)];
  }
  return result;
}

// The NumPy type string ("<f4", "|u1", ">i8") as a type and byte order; false for the others.
static bool parseTypeString(const std::string& text, ElementType& type, ByteOrder& byteOrder) {
  // The shortest valid string is an order character, a kind letter and a size digit. Only '>'
  // means big-endian; the '|' of single-byte types falls under little-endian, where order makes no
  // difference.
  if (text.size() < 3) return false;
  byteOrder = text[0] == '>' ? ByteOrder::Big : ByteOrder::Little;
  std::string kind = text.substr(1);
  // Booleans ("b1") are stored one per byte and are read as uint8.
  static const struct { const char* code; ElementType type; } kCodes[] = {
      {"i1", ElementType::Int8},    {"u1", ElementType::UInt8},   {"b1", ElementType::UInt8},
      {"i2", ElementType::Int16},   {"u2", ElementType::UInt16},  {"i4", ElementType::Int32},
      {"u4", ElementType::UInt32},  {"i8", ElementType::Int64},   {"u8", ElementType::UInt64},
      {"f4", ElementType::Float32}, {"f8", ElementType::Float64}};
  for (const auto& entry : kCodes) {
    if (kind == entry.code) {
      type = entry.type;
      return true;
    }
  }
  return false;
}

// The shape tuple of the header, strictly: whole non-negative numbers only. The dictionary
// parser takes "4.5" as 4 and a negative count as a huge one, so the shape is read here.
static std::string parseShape(const std::string& header, std::vector<int64_t>& shape) {
  // A failed search passes npos on to the next step, so the single test of close covers a missing
  // key as well as a missing parenthesis.
  size_t key = header.find("'shape'");
  size_t open = key == std::string::npos ? key : header.find('(', key);
  size_t close = open == std::string::npos ? open : header.find(')', open);
  if (close == std::string::npos) return "has no shape in its header";
  std::string tuple = header.substr(open + 1, close - open - 1);
  size_t start = 0;
  while (start <= tuple.size()) {
    size_t comma = std::min(tuple.find(',', start), tuple.size());
    std::string item = tuple.substr(start, comma - start);
    item.erase(std::remove(item.begin(), item.end(), ' '), item.end());
    start = comma + 1;
    if (item.empty() && comma == tuple.size()) break;   // the trailing comma of "(3, 4, 5,)"
    int64_t length = 0;
    auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), length);
    // The number must use up the whole item: "4.5" stops at the point and is refused, as is a
    // count too large for 64 bits. from_chars accepts a minus sign, hence the separate test for
    // it. An empty item gets here only from a doubled or leading comma.
    if (item.empty() || error != std::errc() || end != item.data() + item.size() || item[0] == '-')
      return "has the shape (" + tuple + "), which is not a list of whole counts";
    shape.push_back(length);
  }
  return "";
}

// Checks the preamble, header, type and shape against the file's real size before allocating the
// values. Returns an empty string on success, otherwise the reason.
std::string LoadNpy(const std::string& path, SourceArray& array) {
  InputFile input;
  if (std::string failure = OpenInput(path, input); !failure.empty()) return failure;
  unsigned char preamble[12] = {};
  if (input.byteCount < 10 || !ReadInputBytes(input, 0, preamble, 10).empty() ||
      std::memcmp(preamble, "\x93NUMPY", 6) != 0)
    return "is not a NumPy array file (no \\x93NUMPY at its start)";
  const int major = preamble[6];
  int64_t headerStart = 10;
  // The length is little-endian: two bytes at offset 8 in version 1, four in versions 2 and 3,
  // which moves the header's start from 10 to 12.
  uint32_t headerBytes = uint32_t(preamble[8]) | uint32_t(preamble[9]) << 8;
  if (major == 2 || major == 3) {
    headerStart = 12;
    if (input.byteCount < 12 || !ReadInputBytes(input, 10, preamble + 10, 2).empty())
      return "ends inside its header";
    headerBytes |= uint32_t(preamble[10]) << 16 | uint32_t(preamble[11]) << 24;
  } else if (major != 1) {
    return "is a NumPy array file of version " + std::to_string(major) + ", which the importer does not know";
  }
  // Tested before the header string is allocated, so a false length cannot request memory. It also
  // keeps dataStart within the file, so the subtractions below cannot go negative.
  if (int64_t(headerBytes) > input.byteCount - headerStart)
    return "says its header is " + std::to_string(headerBytes) + " bytes long, but the file holds " +
           std::to_string(input.byteCount - headerStart) + " bytes after its start";
  if (headerBytes > kMaxNpyHeaderBytes)
    return "has a header of " + std::to_string(headerBytes) + " bytes, far longer than NumPy writes";
  std::string header(headerBytes, '\0');
  if (std::string failure = ReadInputBytes(input, headerStart, header.data(), header.size()); !failure.empty())
    return failure;
  std::string descr;
  bool fortranOrder = false;
  // The parser needs somewhere to put its shape, but parseShape supplies the one that is used.
  std::vector<size_t> ignored;
  // The dictionary parser reports a malformed header by throwing; it is caught here, at the
  // library's edge.
  try {
    xt::detail::parse_header(header, descr, &fortranOrder, ignored);
  } catch (const std::exception& error) {
    return std::string("is not a NumPy array file the importer can read (") + error.what() + ")";
  }
  std::vector<int64_t> shape;
  if (std::string failure = parseShape(header, shape); !failure.empty()) return failure;
  // Must come before the copy below, which reads exactly three entries. An empty tuple "()" parses
  // without error and is turned away here.
  if (shape.size() != 3) return "holds an array of " + std::to_string(shape.size()) + " axes, not 3";
  ElementType type;
  ByteOrder byteOrder;
  if (!parseTypeString(descr, type, byteOrder))
    return "holds elements of type '" + descr + "'; only integers, float32 and float64 can be imported";
  for (int axis = 0; axis < 3; ++axis) array.shape[axis] = shape[size_t(axis)];
  int64_t count = 0;
  if (std::string failure = CheckedPointCount(array.shape, count); !failure.empty()) return failure;
  const int64_t dataStart = headerStart + headerBytes;
  const int64_t dataBytes = count * ElementBytes(type);
  // The data must fit exactly. Shape (3, 4, 5) of "<f4" needs 240 bytes, so a version 1 file with
  // a 118-byte header must be 368 bytes long.
  if (input.byteCount - dataStart < dataBytes)
    return "ends before its last element: its shape needs " + std::to_string(dataBytes) + " bytes of data, it holds " +
           std::to_string(input.byteCount - dataStart);
  if (input.byteCount - dataStart > dataBytes)
    return "holds " + std::to_string(input.byteCount - dataStart - dataBytes) +
           " bytes after its last element: the header does not describe this file";
  StorageOrder order = fortranOrder ? StorageOrder::ColumnMajor : StorageOrder::RowMajor;
  SetStrides(array, order);
  array.description = "NumPy " + descr + " " + orderName(order);
  if (!AllocateValues(array, count)) return "needs more memory than there is for its values";
  ConversionNotes notes;
  if (std::string failure = ReadElements(input, dataStart, count, type, byteOrder, array.values.get(),
                                         WorkerCount(), notes);
      !failure.empty())
    return failure;
  NoteConversion(notes, type, array.warnings);
  return "";
}

// A raw file says nothing about itself, so its exact size is the only check on the layout. A wrong
// type of the same width, or a wrong order, passes it unnoticed.
std::string LoadRaw(const std::string& path, const RawLayout& layout, SourceArray& array) {
  for (int axis = 0; axis < 3; ++axis) array.shape[axis] = layout.shape[axis];
  int64_t count = 0;
  if (std::string failure = CheckedPointCount(array.shape, count); !failure.empty())
    return "--shape: the array " + failure;
  InputFile input;
  if (std::string failure = OpenInput(path, input); !failure.empty()) return failure;
  const int64_t byteCount = count * ElementBytes(layout.type);
  int64_t expected = 0;
  // The sum is overflow-checked because headerBytes comes from the caller's layout; on overflow
  // the test ends before expected is compared. Shape (3, 4, 5) of float64 after 16 header bytes
  // must give a file of 496 bytes.
  if (__builtin_add_overflow(layout.headerBytes, byteCount, &expected) || input.byteCount != expected)
    return "holds " + std::to_string(input.byteCount) + " bytes, but the shape and type give " +
           std::to_string(byteCount) + " bytes of elements after " + std::to_string(layout.headerBytes) +
           " header bytes";
  SetStrides(array, layout.order);
  array.description = std::string("raw ") + ElementTypeName(layout.type) +
                      (layout.byteOrder == ByteOrder::Little ? " little-endian " : " big-endian ") +
                      orderName(layout.order);
  if (!AllocateValues(array, count)) return "needs more memory than there is for its values";
  ConversionNotes notes;
  if (std::string failure = ReadElements(input, layout.headerBytes, count, layout.type, layout.byteOrder,
                                         array.values.get(), WorkerCount(), notes);
      !failure.empty())
    return failure;
  NoteConversion(notes, layout.type, array.warnings);
  return "";
}

}  // namespace importer

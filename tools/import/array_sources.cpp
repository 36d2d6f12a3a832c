// The NumPy and raw loaders and the element conversion they share: elements of any of the
// numeric types, in either byte order, to single precision, noting what the conversion changes.
#include "array_sources.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <type_traits>

#include <xtensor/xnpy.hpp>

#include "element_conversion.h"

namespace importer {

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

// The strides of a three-axis array stored in order.
static void setStrides(SourceArray& array, StorageOrder order) {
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

// The element count of a shape, or -1 when it overflows or is not positive on every axis.
static int64_t elementCount(const int64_t shape[3]) {
  int64_t count = 1;
  for (int axis = 0; axis < 3; ++axis) {
    if (shape[axis] < 1 || __builtin_mul_overflow(count, shape[axis], &count)) return -1;
  }
  return count;
}

static const char* orderName(StorageOrder order) {
  return order == StorageOrder::RowMajor ? "row-major" : "column-major";
}

bool AllocateValues(SourceArray& array, int64_t count) {
  // Not zeroed: every value is written by the conversion, and the first touch of the pages is
  // then spread over its threads.
  array.values.reset(new (std::nothrow) float[size_t(count)]);
  array.valueCount = array.values ? count : 0;
  return array.values != nullptr;
}

// Fills array.values from count stored elements; returns "" or the reason.
static std::string convertInto(const unsigned char* bytes, int64_t count, ElementType type,
                               ByteOrder byteOrder, SourceArray& array) {
  if (!AllocateValues(array, count)) return "needs more memory than there is for its values";
  ConversionNotes notes;
  ConvertElements(bytes, count, type, byteOrder, array.values.get(), notes);
  NoteConversion(notes, type, array.warnings);
  return "";
}

// The NumPy type string ("<f4", "|u1", ">i8") as a type and byte order; false for the others.
static bool parseTypeString(const std::string& text, ElementType& type, ByteOrder& byteOrder) {
  if (text.size() < 3) return false;
  byteOrder = text[0] == '>' ? ByteOrder::Big : ByteOrder::Little;
  std::string kind = text.substr(1);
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

std::string LoadNpy(const std::string& path, SourceArray& array) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return "cannot be opened";
  // The loader reports a malformed file by throwing; it is caught here, at the library's edge.
  try {
    xt::detail::npy_file file = xt::detail::load_npy_file(stream);
    // The loader reads the elements without checking that they were all there.
    if (!stream) return "ends before its last element";
    if (file.m_shape.size() != 3)
      return "holds an array of " + std::to_string(file.m_shape.size()) + " axes, not 3";
    ElementType type;
    ByteOrder byteOrder;
    if (!parseTypeString(file.m_typestring, type, byteOrder))
      return "holds elements of type '" + file.m_typestring +
             "'; only integers, float32 and float64 can be imported";
    for (int axis = 0; axis < 3; ++axis) array.shape[axis] = int64_t(file.m_shape[size_t(axis)]);
    int64_t count = elementCount(array.shape);
    if (count < 0) return "has an empty or oversized shape";
    StorageOrder order = file.m_fortran_order ? StorageOrder::ColumnMajor : StorageOrder::RowMajor;
    setStrides(array, order);
    array.description = "NumPy " + file.m_typestring + " " + orderName(order);
    return convertInto(reinterpret_cast<const unsigned char*>(file.ptr()), count, type, byteOrder,
                       array);
  } catch (const std::exception& error) {
    return std::string("is not a NumPy array file the loader can read (") + error.what() + ")";
  }
}

std::string LoadRaw(const std::string& path, const RawLayout& layout, SourceArray& array) {
  for (int axis = 0; axis < 3; ++axis) array.shape[axis] = layout.shape[axis];
  int64_t count = elementCount(array.shape);
  if (count < 0) return "--shape needs three counts of at least 1";
  int64_t elementBytes = ElementBytes(layout.type);
  int64_t byteCount = 0;
  if (__builtin_mul_overflow(count, elementBytes, &byteCount)) return "--shape is too large";
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return std::string("cannot be read: ") + std::strerror(errno);
  int64_t expected = layout.headerBytes + byteCount;
  if (int64_t(status.st_size) != expected)
    return "holds " + std::to_string(status.st_size) + " bytes, but the shape, type and header give " +
           std::to_string(expected);
  std::vector<unsigned char> bytes;
  bytes.resize(size_t(byteCount));
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::string("cannot be opened: ") + std::strerror(errno);
  bool read = std::fseek(file, long(layout.headerBytes), SEEK_SET) == 0 &&
              std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
  std::fclose(file);
  if (!read) return "cannot be read in full";
  setStrides(array, layout.order);
  array.description = std::string("raw ") + ElementTypeName(layout.type) +
                      (layout.byteOrder == ByteOrder::Little ? " little-endian " : " big-endian ") +
                      orderName(layout.order);
  return convertInto(bytes.data(), count, layout.type, layout.byteOrder, array);
}

}  // namespace importer

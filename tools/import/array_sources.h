// The array formats the importer reads: each loader turns one file into single-precision values
// with the array's shape, the stride of each of its axes and, when the format carries it, the
// real grid.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace importer {

enum class ElementType { Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float32, Float64 };
enum class ByteOrder { Little, Big };
enum class StorageOrder { RowMajor, ColumnMajor };   // first axis slowest / first axis fastest

// A three-axis array in memory. Element (i, j, k) is values[i·strides[0] + j·strides[1] +
// k·strides[2]]; i, j and k are the array's own axes in the order the format lists them.
struct SourceArray {
  std::unique_ptr<float[]> values;          // valueCount values, left uninitialised until loaded
  int64_t valueCount = 0;
  int64_t shape[3] = {0, 0, 0};
  int64_t strides[3] = {0, 0, 0};
  bool carriesGrid = false;                 // spacing and origin came from the file
  double spacing[3] = {1, 1, 1};            // per array axis
  double origin[3] = {0, 0, 0};             // real position of element (0, 0, 0), per array axis
  std::string description;                  // format, element type and order, for the header
  std::vector<std::string> warnings;
};

// What a raw file needs said about it.
struct RawLayout {
  int64_t shape[3] = {0, 0, 0};
  ElementType type = ElementType::Float32;
  ByteOrder byteOrder = ByteOrder::Little;
  StorageOrder order = StorageOrder::RowMajor;
  int64_t headerBytes = 0;                  // bytes before the first element
};

// Makes room for count values; false when the memory cannot be had.
bool AllocateValues(SourceArray& array, int64_t count);

// Each loader returns an empty string and fills array, or the reason the file cannot be read.
std::string LoadNpy(const std::string& path, SourceArray& array);
std::string LoadRaw(const std::string& path, const RawLayout& layout, SourceArray& array);
std::string LoadNifti(const std::string& path, SourceArray& array);
std::string LoadHdf5(const std::string& path, const std::string& dataset, SourceArray& array);

// "float32", "int16", ... to the type; false for an unknown name.
bool ParseElementType(const std::string& name, ElementType& type);

}  // namespace importer

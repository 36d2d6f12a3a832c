// The array formats the importer reads: each loader turns one file into single-precision values
// with the array's shape, the stride of each of its axes and, when the format carries it, the
// real grid. Every size a file states is checked against the file and the point limit before
// anything is allocated or read.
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
  bool backwards[3] = {false, false, false};  // the file runs this axis backwards in world space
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

// What picks the array inside a container file.
struct Selection {
  std::string dataset;                      // HDF5: the dataset's path; empty: the file's only one
  int64_t volume = -1;                      // a 4-D image: the 0-based volume; -1: none given
};

// Makes room for count values; false when the memory cannot be had.
bool AllocateValues(SourceArray& array, int64_t count);

// Each loader returns an empty string and fills array, or the reason the file cannot be read.
std::string LoadNpy(const std::string& path, SourceArray& array);
std::string LoadRaw(const std::string& path, const RawLayout& layout, SourceArray& array);
std::string LoadNifti(const std::string& path, const Selection& selection, SourceArray& array);
std::string LoadHdf5(const std::string& path, const Selection& selection, SourceArray& array);

// "float32", "int16", ... to the type; false for an unknown name.
bool ParseElementType(const std::string& name, ElementType& type);

// The strides of a three-axis array stored in order.
void SetStrides(SourceArray& array, StorageOrder order);

// The values that are not finite numbers (NaN, an infinity): their count, and the array index
// (i, j, k) and value of the first one in storage order.
struct NonFiniteValues {
  int64_t count = 0;
  int64_t firstIndex[3] = {0, 0, 0};
  float firstValue = 0;
};
NonFiniteValues FindNonFinite(const SourceArray& array, int threadCount);

}  // namespace importer

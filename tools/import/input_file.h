// An array file opened for reading through the platform seam: never waiting on a pipe or a
// device, refused unless it is a regular file, read at offsets on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "array_sources.h"
#include "element_conversion.h"
#include "platform/platform.h"

namespace importer {

// The most points a field file can number.
constexpr int64_t kMaxFieldPoints = 2147483647;

// An open input and its length; closed when it goes out of scope.
struct InputFile {
  platform::File file = platform::kNoFile;
  int64_t byteCount = 0;
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();
};

// The system's text for an OS error code of the seam.
std::string SystemReason(int osError);

// Opens path as an input. Returns "" or the reason ("is not a regular file" for a pipe, a device
// or a folder).
std::string OpenInput(const std::string& path, InputFile& input);

// Reads exactly byteCount bytes at offset. Returns "" or the reason.
std::string ReadInputBytes(const InputFile& input, int64_t offset, void* bytes, size_t byteCount);

// Reads count elements stored from offset on threadCount threads, a block at a time, and
// converts them into values. Returns "" or the reason.
std::string ReadElements(const InputFile& input, int64_t offset, int64_t count, ElementType type,
                         ByteOrder byteOrder, float* values, int threadCount, ConversionNotes& notes);

// The element count of the shape: "" and count, or why no field file can take it (an axis below
// 1, more points than a field file numbers, more memory than the system gives).
std::string CheckedPointCount(const int64_t (&shape)[3], int64_t& count);

// The threads the importer works on: the CPUs the process may use.
int WorkerCount();

}  // namespace importer

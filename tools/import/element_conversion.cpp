// Element conversion: one typed loop per element type, the bytes reversed first when their order
// is not the machine's.
#include "element_conversion.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "worker_threads.h"

namespace importer {

// Turns stored numbers into floats and counts the values that this changes. ConvertElements splits
// a large array into parts, convertRange settles the byte swap and picks the typed loop for a
// part, and convertTyped does the work element by element. Each part fills its own slice of the
// output and its own notes, so the threads share no counter, and the notes are added up after
// RunParts returns. NoteConversion words those totals, so it belongs after the conversion.
int64_t ElementBytes(ElementType type) {
  switch (type) {
    case ElementType::Int8: case ElementType::UInt8: return 1;
    case ElementType::Int16: case ElementType::UInt16: return 2;
    case ElementType::Int32: case ElementType::UInt32: case ElementType::Float32: return 4;
    case ElementType::Int64: case ElementType::UInt64: case ElementType::Float64: return 8;
  }
  return 1;
}

const char* ElementTypeName(ElementType type) {
  switch (type) {
    case ElementType::Int8: return "int8";
    case ElementType::UInt8: return "uint8";
    case ElementType::Int16: return "int16";
    case ElementType::UInt16: return "uint16";
    case ElementType::Int32: return "int32";
    case ElementType::UInt32: return "uint32";
    case ElementType::Int64: return "int64";
    case ElementType::UInt64: return "uint64";
    case ElementType::Float32: return "float32";
    case ElementType::Float64: return "float64";
  }
  return "";
}

// Expects count * sizeof(T) readable bytes and room for count floats. It adds to notes without
// resetting them.
template <typename T>
static void convertTyped(const unsigned char* bytes, int64_t count, bool swap, float* values,
                         ConversionNotes& notes) {
  for (int64_t index = 0; index < count; ++index) {
    // Copying through a byte buffer lets elements start at any address, aligned or not, and leaves
    // the source bytes unchanged when they are swapped.
    unsigned char word[sizeof(T)];
    std::memcpy(word, bytes + index * int64_t(sizeof(T)), sizeof(T));
    if (swap) {
      // Swaps from both ends inwards: four bytes exchange 0 with 3, then 1 with 2. A one-byte type
      // starts with low equal to high, so nothing moves.
      for (size_t low = 0, high = sizeof(T) - 1; low < high; ++low, --high)
        std::swap(word[low], word[high]);
    }
    T element;
    std::memcpy(&element, word, sizeof(T));
    float value = static_cast<float>(element);
    if constexpr (std::is_integral_v<T>) {
      // Compared in extended precision, which holds every 64-bit integer exactly.
      if (static_cast<long double>(value) != static_cast<long double>(element)) ++notes.rounded;
    } else if constexpr (sizeof(T) == 8) {
      // An infinity already stored in the file is not counted, only a finite double such as 1e39
      // that turns infinite. Ordinary loss of digits in a double goes uncounted.
      if (std::isinf(value) && std::isfinite(element)) ++notes.overflowed;
    }
    values[index] = value;
  }
}

static void convertRange(const unsigned char* bytes, int64_t count, ElementType type,
                         ByteOrder byteOrder, float* values, ConversionNotes& notes) {
  bool machineLittle = std::endian::native == std::endian::little;
  // True when exactly one of the file and the machine is little-endian: big-endian data on a
  // little-endian machine gives false != true, so it swaps.
  bool swap = (byteOrder == ByteOrder::Little) != machineLittle;
  switch (type) {
    case ElementType::Int8: convertTyped<int8_t>(bytes, count, swap, values, notes); break;
    case ElementType::UInt8: convertTyped<uint8_t>(bytes, count, swap, values, notes); break;
    case ElementType::Int16: convertTyped<int16_t>(bytes, count, swap, values, notes); break;
    case ElementType::UInt16: convertTyped<uint16_t>(bytes, count, swap, values, notes); break;
    case ElementType::Int32: convertTyped<int32_t>(bytes, count, swap, values, notes); break;
    case ElementType::UInt32: convertTyped<uint32_t>(bytes, count, swap, values, notes); break;
    case ElementType::Int64: convertTyped<int64_t>(bytes, count, swap, values, notes); break;
    case ElementType::UInt64: convertTyped<uint64_t>(bytes, count, swap, values, notes); break;
    case ElementType::Float32: convertTyped<float>(bytes, count, swap, values, notes); break;
    case ElementType::Float64: convertTyped<double>(bytes, count, swap, values, notes); break;
  }
}

void ConvertElements(const unsigned char* bytes, int64_t count, ElementType type,
                     ByteOrder byteOrder, float* values, ConversionNotes& notes) {
  // Large arrays are split over a few threads: the first touch of the values' pages, not the
  // arithmetic, is most of the time.
  constexpr int64_t kSerialElements = int64_t(1) << 20;
  constexpr int64_t kMaxThreads = 8;
  // One thread per full 1048576 elements, from 1 to 8: 3000000 elements give 2, and anything below
  // 2097152, zero included, stays on the calling thread.
  int64_t threadCount = std::min(kMaxThreads, std::max<int64_t>(1, count / kSerialElements));
  if (threadCount == 1) {
    convertRange(bytes, count, type, byteOrder, values, notes);
    return;
  }
  std::vector<ConversionNotes> partNotes(static_cast<size_t>(threadCount));
  // Must equal the size of the type convertRange picks, or every part after the first would start
  // at the wrong byte.
  const int64_t elementBytes = ElementBytes(type);
  (void)RunParts(int(threadCount), [&](int part) {   // the conversion asks for no memory
    // A part ends where the next begins, so no element is skipped or done twice: 3000001 elements
    // in 2 parts split into 0 to 1500000 and 1500000 to 3000001, ends excluded.
    int64_t first = count * part / threadCount;
    int64_t last = count * (part + 1) / threadCount;
    convertRange(bytes + first * elementBytes, last - first, type, byteOrder, values + first,
                 partNotes[size_t(part)]);
  });
  for (const ConversionNotes& part : partNotes) {
    notes.rounded += part.rounded;
    notes.overflowed += part.overflowed;
  }
}

// Appends nothing when both counts are zero. Only Float64 input can overflow, so that message
// names float64 outright instead of using type.
void NoteConversion(const ConversionNotes& notes, ElementType type, std::vector<std::string>& warnings) {
  if (notes.rounded > 0)
    warnings.push_back(std::to_string(notes.rounded) + " " + ElementTypeName(type) +
                       (notes.rounded == 1 ? " value is" : " values are") +
                       " rounded: single precision holds integers exactly only up to 16777216");
  if (notes.overflowed > 0)
    warnings.push_back(std::to_string(notes.overflowed) +
                       (notes.overflowed == 1 ? " float64 value lies beyond the single-precision range and becomes infinite"
                                              : " float64 values lie beyond the single-precision range and become infinite"));
}

}  // namespace importer

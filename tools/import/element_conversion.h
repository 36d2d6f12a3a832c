// Stored elements of the numeric types, in either byte order, to the single precision a run
// keeps its values in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "array_sources.h"

namespace importer {

// What the conversion changed, counted over all elements.
struct ConversionNotes {
  int64_t rounded = 0;       // integers that single precision cannot hold exactly
  int64_t overflowed = 0;    // finite doubles beyond the single range, now infinite
};

int64_t ElementBytes(ElementType type);
const char* ElementTypeName(ElementType type);
// Converts count elements of type, stored in byteOrder, into values; counts what changed.
void ConvertElements(const unsigned char* bytes, int64_t count, ElementType type,
                     ByteOrder byteOrder, float* values, ConversionNotes& notes);
// Appends a warning for each kind of change the notes hold.
void NoteConversion(const ConversionNotes& notes, ElementType type, std::vector<std::string>& warnings);

}  // namespace importer

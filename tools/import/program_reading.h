// The program's own reading of what the importer writes: its point count rule, its header
// statements and its number scanner, so that every header value and field value is checked as a
// run will take it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace importer {

// The points a run gives an axis of half-extent e with spacing h.
int32_t ProgramPointCount(float e, float h);

// The header as a run reads it: the field file's four header statements, taken by the program's
// free-form reader from text on a unit in memory. False unless all four read without error.
struct ProgramHeader {
  int32_t np = 0;
  float halfExtents[3] = {0, 0, 0};
  float spacing = 0;
};
bool ProgramReadHeader(const std::string& text, ProgramHeader& header);

// Reads count records, each one number then CR LF, as a run converts a field value, into values.
// Returns false unless every record is one whole number.
bool ProgramReadValues(const char* records, size_t byteCount, int64_t count, float* values);

}  // namespace importer

// The program's own reading of what the importer writes: its point count rule and its number
// scanner, so that every header value and field value is checked as a run will take it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace importer {

// The points a run gives an axis of half-extent e with spacing h.
int32_t ProgramPointCount(float e, float h);

// Reads count records, each one number then CR LF, as a run converts a field value, into values.
// Returns false unless every record is one whole number.
bool ProgramReadValues(const char* records, size_t byteCount, int64_t count, float* values);

}  // namespace importer

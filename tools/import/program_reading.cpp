// The importer's one coupling to the program: the count rule of the field grid and the number
// scanner with its conversion, the ones behind the field's value records.
#include "program_reading.h"

#include <memory>

#include "conversion/field_grid.h"
#include "textio/free_form_reader.h"
#include "textio/memory_file.h"
#include "textio/number_scanner.h"

namespace importer {

int32_t ProgramPointCount(float e, float h) { return AxisPointCount(e, ReciprocalSpacing(h)); }

// One statement on the unit taking count reals into targets (none: the record is skipped).
static bool readReals(Units& units, float* const* targets, int count) {
  FreeFormRead statement;
  if (begin(units, statement, kFieldFileUnit) != 0) return false;
  for (int item = 0; item < count; ++item)
    if (readReal(statement, *targets[item]) != 0) return false;
  return finish(statement) == 0;
}

bool ProgramReadHeader(const std::string& text, ProgramHeader& header) {
  MemoryFile memory;
  memory.bytes.assign(text.begin(), text.end());
  auto units = std::make_unique<Units>();
  if (OpenMemoryUnit(*units, kFieldFileUnit, memory, "header") != 0) return false;
  FreeFormRead statement;
  bool read = begin(*units, statement, kFieldFileUnit) == 0 && readInteger(statement, header.np) == 0 &&
              finish(statement) == 0;
  float* const extents[] = {&header.halfExtents[0], &header.halfExtents[1], &header.halfExtents[2]};
  float* const spacing[] = {&header.spacing};
  read = read && readReals(*units, extents, 3) && readReals(*units, spacing, 1) && readReals(*units, nullptr, 0);
  return CloseUnit(*units, kFieldFileUnit) == 0 && read;
}

bool ProgramReadValues(const char* records, size_t byteCount, int64_t count, float* values) {
  const unsigned char* next = reinterpret_cast<const unsigned char*>(records);
  const unsigned char* end = next + byteCount;
  for (int64_t index = 0; index < count; ++index) {
    // The CR after every number stops the scan inside the bytes.
    ScannedNumber number = ScanNumber(next, end);
    if (number.status != NumberStatus::Complete || end - number.end < 2 || number.end[0] != '\r' ||
        number.end[1] != '\n')
      return false;
    values[index] = float(NumberValue(number));
    next = number.end + 2;
  }
  return true;
}

}  // namespace importer

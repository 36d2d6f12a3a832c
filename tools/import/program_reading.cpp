// The importer's one coupling to the program: the count rule of the field grid and the number
// scanner with its conversion, the ones behind the field's value records.
#include "program_reading.h"

#include "conversion/field_grid.h"
#include "textio/number_scanner.h"

namespace importer {

int32_t ProgramPointCount(float e, float h) { return AxisPointCount(e, ReciprocalSpacing(h)); }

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

// The general fixed-column renderer: any sequence of integer, fixed-point and skipped fields,
// rendered by the rules digit by digit, with exact multi-digit arithmetic where no integer type
// holds the value. The program writes its two records by their own fast forms; the tests hold
// those to this renderer byte for byte.
#pragma once

#include <cstdint>

#include "textio/field_records.h"
#include "textio/units.h"

// One value per IntField or FixedField, in order.
struct FieldValue {
  int64_t integer = 0;
  float real = 0;
};

// Writes one fixed-column record to the unit as one text record: skipped columns become blanks
// only once a field follows them. Returns 0 or the error number of the record's writing.
[[nodiscard]] int WriteFieldRecord(Units& units, int32_t unitNumber, const FieldDescriptor* fields,
                                   int fieldCount, const FieldValue* values);

// Renders one field into out (exactly max(width, 0) bytes).
void RenderIntField(char* out, int width, int64_t value);
void RenderFixedField(char* out, int width, int decimals, float value);

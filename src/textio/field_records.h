// Fixed-column records: integers and reals rendered right-justified in fields of fixed width,
// straight into a unit's write buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "textio/units.h"

enum class FieldKind { IntField, FixedField, SkipColumns };

struct FieldDescriptor {
  FieldKind kind;
  int width;      // columns of the field, or columns skipped
  int decimals;   // FixedField only
};

// One value per IntField or FixedField, in order.
struct FieldValue {
  int64_t integer = 0;
  float real = 0;
};

// Writes one fixed-column record to the unit. Returns 0 or an error number.
[[nodiscard]] int WriteFieldRecord(int32_t unitNumber, const FieldDescriptor* fields, int fieldCount,
                                   const FieldValue* values);

// Renders one field into out (width bytes).
void RenderIntField(char* out, int width, int64_t value);
void RenderFixedField(char* out, int width, int decimals, float value);

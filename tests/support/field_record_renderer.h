// The general fixed-column renderer: any sequence of integer, fixed-point and skipped fields,
// rendered by the rules digit by digit, with exact multi-digit arithmetic where no integer type
// holds the value. The program writes its two records by their own fast forms; the tests hold
// those to this renderer byte for byte.
#pragma once

#include <cstdint>

#include "textio/field_records.h"
#include "textio/units.h"

enum class FieldKind { IntField, FixedField, SkipColumns };

struct FieldDescriptor {
  FieldKind kind;
  int width;      // columns of the field, or columns skipped (negative counts as 0)
  int decimals;   // FixedField only (negative counts as 0)
};

// One value per IntField or FixedField, in order.
struct FieldValue {
  int64_t integer = 0;
  float real = 0;
};

// The vertex record: number, then x, y and z with two decimals; kVertexRecordColumns columns.
constexpr FieldDescriptor kVertexRecordFields[] = {
    {FieldKind::IntField, 6, 0},    {FieldKind::SkipColumns, 1, 0}, {FieldKind::FixedField, 10, 2},
    {FieldKind::SkipColumns, 1, 0}, {FieldKind::FixedField, 10, 2}, {FieldKind::SkipColumns, 1, 0},
    {FieldKind::FixedField, 10, 2}};
// The triangle record: triangle number and its three vertex numbers; kTriangleRecordColumns.
constexpr FieldDescriptor kTriangleRecordFields[] = {
    {FieldKind::SkipColumns, 1, 0}, {FieldKind::IntField, 6, 0}, {FieldKind::SkipColumns, 1, 0},
    {FieldKind::IntField, 6, 0},    {FieldKind::SkipColumns, 1, 0}, {FieldKind::IntField, 6, 0},
    {FieldKind::SkipColumns, 1, 0}, {FieldKind::IntField, 6, 0}};

// Writes one fixed-column record to the unit as one text record: skipped columns become blanks
// only once a field follows them. Returns 0 or the error number of the record's writing.
[[nodiscard]] int WriteFieldRecord(Units& units, int32_t unitNumber, const FieldDescriptor* fields,
                                   int fieldCount, const FieldValue* values);

// Renders one field into out (exactly max(width, 0) bytes).
void RenderIntField(char* out, int width, int64_t value);
void RenderFixedField(char* out, int width, int decimals, float value);

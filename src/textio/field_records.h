// Fixed-column records: integers and reals rendered right-justified in fields of fixed width,
// straight into a unit's write buffer, with fast forms of the mesh files' two records.
#pragma once

#include <cstddef>
#include <cstdint>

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

// The vertex record: number, then x, y and z with two decimals; 39 columns.
constexpr FieldDescriptor kVertexRecordFields[] = {
    {FieldKind::IntField, 6, 0},    {FieldKind::SkipColumns, 1, 0}, {FieldKind::FixedField, 10, 2},
    {FieldKind::SkipColumns, 1, 0}, {FieldKind::FixedField, 10, 2}, {FieldKind::SkipColumns, 1, 0},
    {FieldKind::FixedField, 10, 2}};
// The triangle record: triangle number and its three vertex numbers; 28 columns.
constexpr FieldDescriptor kTriangleRecordFields[] = {
    {FieldKind::SkipColumns, 1, 0}, {FieldKind::IntField, 6, 0}, {FieldKind::SkipColumns, 1, 0},
    {FieldKind::IntField, 6, 0},    {FieldKind::SkipColumns, 1, 0}, {FieldKind::IntField, 6, 0},
    {FieldKind::SkipColumns, 1, 0}, {FieldKind::IntField, 6, 0}};
constexpr int kVertexRecordColumns = 39;
constexpr int kTriangleRecordColumns = 28;

// Writes one fixed-column record to the unit. Returns 0 or an error number of the framing or of
// the buffer writing; the bytes that reached the buffer before a failure stay there.
[[nodiscard]] int WriteFieldRecord(Units& units, int32_t unitNumber, const FieldDescriptor* fields,
                                   int fieldCount, const FieldValue* values);

// The vertex record, byte for byte as WriteFieldRecord with kVertexRecordFields renders it.
// Returns 0 or an error number as WriteFieldRecord does.
[[nodiscard]] int WriteVertexRecord(Units& units, int32_t unitNumber, int64_t vertexNumber, float x, float y,
                                    float z);
// The triangle record, byte for byte as WriteFieldRecord with kTriangleRecordFields renders it.
// Returns 0 or an error number as WriteFieldRecord does.
[[nodiscard]] int WriteTriangleRecord(Units& units, int32_t unitNumber, int64_t triangleNumber,
                                      int64_t firstVertex, int64_t secondVertex,
                                      int64_t thirdVertex);

// The body of a vertex record (kVertexRecordColumns bytes, no line end) into body, as
// WriteVertexRecord writes it.
void RenderVertexRecord(unsigned char* body, int64_t vertexNumber, float x, float y, float z);
// The body of a triangle record (kTriangleRecordColumns bytes, no line end) into body, as
// WriteTriangleRecord writes it.
void RenderTriangleRecord(unsigned char* body, int64_t triangleNumber, int64_t firstVertex,
                          int64_t secondVertex, int64_t thirdVertex);

// Renders one field into out (exactly max(width, 0) bytes).
void RenderIntField(char* out, int width, int64_t value);
void RenderFixedField(char* out, int width, int decimals, float value);

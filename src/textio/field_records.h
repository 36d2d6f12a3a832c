// Fixed-column records: the layout of the mesh files' two records, integers and reals
// right-justified in fields of fixed width, and their fast forms, rendered straight into a unit's
// write buffer. A number too wide for its field shows as asterisks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "textio/units.h"

// The layout of a fixed-column record: integer and fixed-point fields, and skipped columns.
enum class FieldKind { IntField, FixedField, SkipColumns };

struct FieldDescriptor {
  FieldKind kind;
  int width;      // columns of the field, or columns skipped (negative counts as 0)
  int decimals;   // FixedField only (negative counts as 0)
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

constexpr int kVertexRecordColumns = 39;
constexpr int kTriangleRecordColumns = 28;

// Writes one vertex record to the unit. Returns 0 or an error number of the framing or of the
// buffer writing; the bytes that reached the buffer before a failure stay there.
[[nodiscard]] int WriteVertexRecord(Units& units, int32_t unitNumber, int64_t vertexNumber, float x, float y,
                                    float z);
// Writes one triangle record to the unit, as WriteVertexRecord does.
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

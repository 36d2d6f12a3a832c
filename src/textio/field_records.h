// Fixed-column records: the mesh files' two records, integers and reals right-justified in
// fields of fixed width, rendered straight into a unit's write buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "textio/units.h"

// The vertex record: the vertex number in 6 columns, then x, y and z in 10 columns with two
// decimals each, one blank before each: 39 columns. The triangle record: a blank and the triangle
// number in 6 columns, then the three vertex numbers in 6 columns, one blank before each: 28
// columns. A number too wide for its columns shows as asterisks.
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

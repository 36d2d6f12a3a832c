// The mesh files: the header and section keywords as free-form records, the vertex and triangle
// records in their fixed columns, one unit per level numbered as the level.
#include "conversion/mesh_writer.h"

#include "platform/platform.h"
#include "textio/error_numbers.h"
#include "textio/field_records.h"
#include "textio/units.h"

namespace {

constexpr char kHeaderRecord[] = "MESH    dimension = 3 ElemType Triangular Nnode = 3";
constexpr char kCoordinatesRecord[] = "Coordinates";
constexpr char kEndCoordinatesRecord[] = "end coordinates";
constexpr char kElementsRecord[] = "Elements";
constexpr char kEndElementsRecord[] = "end elements";
constexpr int64_t kTrianglesBetweenPolls = 4096;   // a power of two

}  // namespace

int OpenMeshFile(Units& units, int32_t levelNumber, const char (&name)[kNameCharacters]) {
  if (int status = OpenUnit(units, levelNumber, name, kNameCharacters, "replace"); status != 0)
    return status;
  if (int status = WriteTextRecord(units, levelNumber, kHeaderRecord, sizeof kHeaderRecord - 1);
      status != 0)
    return status;
  return WriteTextRecord(units, levelNumber, kCoordinatesRecord, sizeof kCoordinatesRecord - 1);
}

int AppendVertex(void* context, int32_t levelNumber, int64_t vertexNumber, float x, float y,
                 float z) {
  return WriteVertexRecord(*static_cast<Units*>(context), levelNumber, vertexNumber, x, y, z);
}

int FinishMeshFile(Units& units, int32_t levelNumber, int64_t vertexCount) {
  if (int status = WriteTextRecord(units, levelNumber, kEndCoordinatesRecord,
                                   sizeof kEndCoordinatesRecord - 1);
      status != 0)
    return status;
  if (int status = WriteEmptyRecord(units, levelNumber); status != 0) return status;
  if (int status = WriteTextRecord(units, levelNumber, kElementsRecord, sizeof kElementsRecord - 1);
      status != 0)
    return status;
  // Triangles come from the count alone: triangle t joins vertices 3t - 2, 3t - 1 and 3t, and
  // a last one or two vertices that make no whole triangle are left out.
  int64_t triangleCount = vertexCount / 3;
  for (int64_t triangle = 1; triangle <= triangleCount; ++triangle) {
    // A long elements section stops between its records when the run is interrupted.
    if ((triangle & (kTrianglesBetweenPolls - 1)) == 0 && platform::InterruptRequested())
      return errors::kInterrupted;
    if (int status = WriteTriangleRecord(units, levelNumber, triangle, 3 * triangle - 2,
                                         3 * triangle - 1, 3 * triangle);
        status != 0)
      return status;
  }
  if (int status = WriteTextRecord(units, levelNumber, kEndElementsRecord, sizeof kEndElementsRecord - 1);
      status != 0)
    return status;
  return CloseUnit(units, levelNumber);
}

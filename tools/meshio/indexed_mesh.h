// Indexed triangle meshes as the mesh file reader makes them, and what the tools do to them:
// reversing the winding, per-vertex normals.
#pragma once

#include <cstdint>
#include <vector>

namespace meshio {

// Triangles over a shared vertex array; positions and normals hold x, y, z per vertex.
struct IndexedMesh {
  std::vector<float> positions;
  std::vector<uint32_t> corners;     // three vertex indices per triangle
  std::vector<float> normals;        // filled by ComputeVertexNormals
  int64_t droppedTriangles = 0;      // triangles that welding collapsed to a line or a point
};

// Swaps the last two corners of every triangle, so each faces the other way.
void ReverseWinding(IndexedMesh& mesh);

// Area-weighted vertex normals on the side that the winding makes the front (counter-clockwise
// seen from it); a vertex of only degenerate triangles gets (0, 0, 0). On threadCount threads
// (0: as many as the CPUs the process may use), with the same result on any number.
void ComputeVertexNormals(IndexedMesh& mesh, int threadCount = 0);

}  // namespace meshio

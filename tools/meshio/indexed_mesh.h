// Indexed triangle meshes made from the converter's triangle soups: welding equal vertices,
// reversing the winding, per-vertex normals.
#pragma once

#include <cstdint>
#include <vector>

#include "meshio/mesh_file_reader.h"

namespace meshio {

// Triangles over a shared vertex array; positions and normals hold x, y, z per vertex.
struct IndexedMesh {
  std::vector<float> positions;
  std::vector<uint32_t> corners;     // three vertex indices per triangle
  std::vector<float> normals;        // filled by ComputeVertexNormals
  int64_t droppedTriangles = 0;      // triangles that welding collapsed to a line or a point
};

// Joins the vertices of equal coordinates into one and drops the triangles that this collapses
// (two corners on one vertex); the triangles keep their order and their winding.
void WeldSoup(const TriangleSoup& soup, IndexedMesh& mesh);

// Keeps every vertex of every triangle, as the mesh file does.
void IndexSoup(const TriangleSoup& soup, IndexedMesh& mesh);

// Swaps the last two corners of every triangle, so each faces the other way.
void ReverseWinding(IndexedMesh& mesh);

// Area-weighted vertex normals on the side that the winding makes the front (counter-clockwise
// seen from it); a vertex of only degenerate triangles gets (0, 0, 0).
void ComputeVertexNormals(IndexedMesh& mesh);

}  // namespace meshio

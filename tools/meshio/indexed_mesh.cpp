// Welding by an open-addressing table keyed on the exact hundredths of the three coordinates.
#include "meshio/indexed_mesh.h"

#include <bit>
#include <cmath>

namespace meshio {

static uint64_t hashKey(const int32_t* key) {
  uint64_t h = uint64_t(uint32_t(key[0])) * 0x9E3779B97F4A7C15ull;
  h ^= uint64_t(uint32_t(key[1])) * 0xC2B2AE3D27D4EB4Full + (h >> 29);
  h ^= uint64_t(uint32_t(key[2])) * 0x165667B19E3779F9ull + (h >> 32);
  return h ^ (h >> 31);
}

void WeldSoup(const TriangleSoup& soup, IndexedMesh& mesh) {
  mesh = IndexedMesh{};
  int64_t usedVertices = soup.triangleCount * 3;
  // Slots hold a vertex index + 1; at most half of them fill, so probes stay short.
  uint64_t slotCount = std::bit_ceil(uint64_t(usedVertices) * 2 + 2);
  std::vector<uint32_t> slots(slotCount, 0);
  std::vector<int32_t> keys;
  keys.reserve(size_t(usedVertices) * 3 / 4 + 3);
  std::vector<uint32_t> vertexOf(static_cast<size_t>(usedVertices));
  for (int64_t vertexIndex = 0; vertexIndex < usedVertices; ++vertexIndex) {
    const int32_t* key = &soup.hundredths[size_t(vertexIndex) * 3];
    uint64_t slot = hashKey(key) & (slotCount - 1);
    for (;;) {
      uint32_t held = slots[slot];
      if (held == 0) {
        slots[slot] = uint32_t(keys.size() / 3 + 1);
        vertexOf[size_t(vertexIndex)] = uint32_t(keys.size() / 3);
        keys.insert(keys.end(), key, key + 3);
        break;
      }
      const int32_t* other = &keys[size_t(held - 1) * 3];
      if (other[0] == key[0] && other[1] == key[1] && other[2] == key[2]) {
        vertexOf[size_t(vertexIndex)] = held - 1;
        break;
      }
      slot = (slot + 1) & (slotCount - 1);
    }
  }
  mesh.positions.resize(keys.size());
  for (size_t q = 0; q < keys.size(); ++q) mesh.positions[q] = HundredthsToFloat(keys[q]);
  mesh.corners.reserve(size_t(usedVertices));
  for (int64_t t = 0; t < soup.triangleCount; ++t) {
    uint32_t a = vertexOf[size_t(t) * 3], b = vertexOf[size_t(t) * 3 + 1],
             c = vertexOf[size_t(t) * 3 + 2];
    if (a == b || b == c || c == a) {
      ++mesh.droppedTriangles;
      continue;
    }
    mesh.corners.insert(mesh.corners.end(), {a, b, c});
  }
}

void IndexSoup(const TriangleSoup& soup, IndexedMesh& mesh) {
  mesh = IndexedMesh{};
  size_t usedVertices = size_t(soup.triangleCount) * 3;
  mesh.positions.resize(usedVertices * 3);
  for (size_t q = 0; q < usedVertices * 3; ++q) mesh.positions[q] = HundredthsToFloat(soup.hundredths[q]);
  mesh.corners.resize(usedVertices);
  for (size_t v = 0; v < usedVertices; ++v) mesh.corners[v] = uint32_t(v);
}

void ReverseWinding(IndexedMesh& mesh) {
  for (size_t t = 0; t + 2 < mesh.corners.size(); t += 3) std::swap(mesh.corners[t + 1], mesh.corners[t + 2]);
}

void ComputeVertexNormals(IndexedMesh& mesh) {
  std::vector<double> sums(mesh.positions.size(), 0.0);
  const float* p = mesh.positions.data();
  for (size_t t = 0; t + 2 < mesh.corners.size(); t += 3) {
    const float* a = p + size_t(mesh.corners[t]) * 3;
    const float* b = p + size_t(mesh.corners[t + 1]) * 3;
    const float* c = p + size_t(mesh.corners[t + 2]) * 3;
    double u[3] = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
    double w[3] = {double(c[0]) - a[0], double(c[1]) - a[1], double(c[2]) - a[2]};
    double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
    for (int corner = 0; corner < 3; ++corner)
      for (int q = 0; q < 3; ++q) sums[size_t(mesh.corners[t + size_t(corner)]) * 3 + size_t(q)] += n[q];
  }
  mesh.normals.assign(mesh.positions.size(), 0.0f);
  for (size_t v = 0; v < sums.size(); v += 3) {
    double length = std::sqrt(sums[v] * sums[v] + sums[v + 1] * sums[v + 1] + sums[v + 2] * sums[v + 2]);
    if (length == 0.0) continue;
    for (int q = 0; q < 3; ++q) mesh.normals[v + size_t(q)] = float(sums[v + size_t(q)] / length);
  }
}

}  // namespace meshio

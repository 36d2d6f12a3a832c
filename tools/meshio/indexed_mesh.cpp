// Winding and normals of indexed meshes.
#include "meshio/indexed_mesh.h"

#include <utility>
#include <cmath>

namespace meshio {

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

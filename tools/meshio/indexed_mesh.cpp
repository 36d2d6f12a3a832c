// Winding and normals of indexed meshes.
#include "meshio/indexed_mesh.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "meshio/parallel_tasks.h"
#include "platform/platform.h"

namespace meshio {

namespace {

constexpr int64_t kVerticesPerPart = int64_t(1) << 12;   // fewer vertices are one thread's

}  // namespace

void ReverseWinding(IndexedMesh& mesh) {
  for (size_t t = 0; t + 2 < mesh.corners.size(); t += 3) std::swap(mesh.corners[t + 1], mesh.corners[t + 2]);
}

// Every thread owns a range of vertices and walks all triangles, adding the normal of each that
// touches its range to the vertices it owns there: each vertex gets its sums in triangle order,
// as on one thread, so the normals are the same on any number of threads.
void ComputeVertexNormals(IndexedMesh& mesh, int threadCount) {
  const size_t vertexCount = mesh.positions.size() / 3;
  if (threadCount <= 0) threadCount = platform::UsableCpuCount();
  const int64_t parts = std::max<int64_t>(1, std::min<int64_t>(threadCount, int64_t(vertexCount) / kVerticesPerPart));
  // Each part clears its own sums, so the pages are first touched on the threads.
  std::unique_ptr<double[]> sums(new double[mesh.positions.size()]);
  mesh.normals.assign(mesh.positions.size(), 0.0f);
  const float* p = mesh.positions.data();
  const uint32_t* corners = mesh.corners.data();
  const size_t cornerCount = mesh.corners.size() / 3 * 3;
  ForEachTask(threadCount, parts, [&](int64_t part, int) {
    const uint32_t first = uint32_t(int64_t(vertexCount) * part / parts);
    const uint32_t count = uint32_t(int64_t(vertexCount) * (part + 1) / parts) - first;
    std::fill_n(sums.get() + size_t(first) * 3, size_t(count) * 3, 0.0);
    for (size_t t = 0; t < cornerCount; t += 3) {
      bool owned[3] = {corners[t] - first < count, corners[t + 1] - first < count, corners[t + 2] - first < count};
      if (!owned[0] && !owned[1] && !owned[2]) continue;
      const float* a = p + size_t(corners[t]) * 3;
      const float* b = p + size_t(corners[t + 1]) * 3;
      const float* c = p + size_t(corners[t + 2]) * 3;
      double u[3] = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
      double w[3] = {double(c[0]) - a[0], double(c[1]) - a[1], double(c[2]) - a[2]};
      double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
      for (int corner = 0; corner < 3; ++corner)
        if (owned[corner])
          for (int q = 0; q < 3; ++q) sums[size_t(corners[t + size_t(corner)]) * 3 + size_t(q)] += n[q];
    }
    for (size_t v = size_t(first) * 3; v < size_t(first + count) * 3; v += 3) {
      double length = std::sqrt(sums[v] * sums[v] + sums[v + 1] * sums[v + 1] + sums[v + 2] * sums[v + 2]);
      if (length == 0.0) continue;
      for (int q = 0; q < 3; ++q) mesh.normals[v + size_t(q)] = float(sums[v + size_t(q)] / length);
    }
  });
}

}  // namespace meshio

// Arbitrary bytes as a mesh file of the mesh tools, read on one thread and on several threads in
// blocks of one and of three records, welded and not: every reading of the same bytes must give
// the same verdict, the same reason and the same mesh. No input may crash the reader, read
// outside the bytes, or race.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "meshio/mesh_file_reader.h"

namespace {

struct Reading {
  int status = 0;
  std::string failure;
  meshio::IndexedMesh mesh;
  meshio::MeshCounts counts;
};

Reading read(const char* bytes, size_t size, const meshio::ReadOptions& options) {
  Reading reading;
  reading.status = meshio::ParseMesh(bytes, size, options, reading.mesh, reading.counts, reading.failure);
  return reading;
}

bool same(const Reading& a, const Reading& b) {
  return a.status == b.status && a.failure == b.failure && a.mesh.positions == b.mesh.positions &&
         a.mesh.corners == b.mesh.corners && a.mesh.droppedTriangles == b.mesh.droppedTriangles &&
         a.counts.vertexCount == b.counts.vertexCount && a.counts.triangleCount == b.counts.triangleCount;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  for (bool weld : {true, false}) {
    Reading reference = read(bytes, size, {weld, 1, 0});
    for (const meshio::ReadOptions& layout : {meshio::ReadOptions{weld, 3, 1}, meshio::ReadOptions{weld, 2, 3}})
      if (!same(read(bytes, size, layout), reference)) std::abort();
  }
  return 0;
}

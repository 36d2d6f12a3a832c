// The two binary layouts, little-endian whatever the machine: numbers are stored a byte at a time
// from their bits, which compilers turn into plain stores.
#include "export/binary_formats.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <assimp/version.h>

namespace meshexport {

namespace {

constexpr size_t kPlyVertexBytes = 24;    // x, y, z, nx, ny, nz
constexpr size_t kPlyFaceBytes = 13;      // a count byte and three indices
constexpr size_t kStlHeaderBytes = 80;
constexpr size_t kStlFacetBytes = 50;     // normal, three corners, two attribute bytes

}  // namespace

static char* putWord(char* out, uint32_t word) {
  out[0] = char(word & 0xFF);
  out[1] = char((word >> 8) & 0xFF);
  out[2] = char((word >> 16) & 0xFF);
  out[3] = char(word >> 24);
  return out + 4;
}

static char* putFloat(char* out, float value) { return putWord(out, std::bit_cast<uint32_t>(value)); }

// The vertex and face counts of the meshes together.
static void countAll(const std::vector<NamedMesh>& meshes, uint64_t& vertexCount, uint64_t& faceCount) {
  vertexCount = faceCount = 0;
  for (const NamedMesh& named : meshes) {
    vertexCount += named.mesh->positions.size() / 3;
    faceCount += named.mesh->corners.size() / 3;
  }
}

// The header as the library writes it, with its version in the comment line, so that files stay
// the bytes that earlier exports gave.
static std::string plyHeader(uint64_t vertexCount, uint64_t faceCount) {
  std::string header = "ply\nformat binary_little_endian 1.0\n";
  header += "comment Created by Open Asset Import Library - http://assimp.sf.net (v" +
            std::to_string(aiGetVersionMajor()) + "." + std::to_string(aiGetVersionMinor()) + "." +
            std::to_string(aiGetVersionRevision()) + ")\n";
  header += "element vertex " + std::to_string(vertexCount) + "\n";
  for (const char* property : {"x", "y", "z", "nx", "ny", "nz"}) header += std::string("property float ") + property + "\n";
  header += "element face " + std::to_string(faceCount) + "\n";
  header += "property list uchar int vertex_indices\nend_header\n";
  return header;
}

int WritePly(const std::vector<NamedMesh>& meshes, const std::string& path, FileSink& sink,
             const StreamSettings& settings, std::string& failure) {
  uint64_t vertexCount = 0, faceCount = 0;
  countAll(meshes, vertexCount, faceCount);
  // The indices are signed 32-bit numbers, and the counts are written as 32-bit ones by readers.
  if (vertexCount > uint64_t(std::numeric_limits<int32_t>::max()) ||
      faceCount > uint64_t(std::numeric_limits<uint32_t>::max())) {
    failure = path + ": " + std::to_string(vertexCount) + " vertices and " + std::to_string(faceCount) +
              " triangles are more than a PLY file's int indices can number";
    return 1;
  }
  if (int status = sink.begin(path, failure); status != 0) return status;
  std::string header = plyHeader(vertexCount, faceCount);
  if (int status = sink.write(header.data(), header.size(), failure); status != 0) return status;
  for (const NamedMesh& named : meshes) {
    const meshio::IndexedMesh& mesh = *named.mesh;
    auto render = [&mesh](int64_t first, int64_t last, char* out) {
      for (size_t v = size_t(first); v < size_t(last); ++v) {
        const float* p = &mesh.positions[v * 3];
        std::array<float, 3> n = ExportedNormal(mesh, v);
        out = putFloat(out, p[0]), out = putFloat(out, p[1]), out = putFloat(out, p[2]);
        out = putFloat(out, n[0]), out = putFloat(out, n[1]), out = putFloat(out, n[2]);
      }
      return out;
    };
    if (int status = WriteItems(sink, int64_t(mesh.positions.size() / 3), kPlyVertexBytes, settings, path, render,
                                failure);
        status != 0)
      return status;
  }
  // A mesh's indices follow those of the meshes before it.
  uint32_t offset = 0;
  for (const NamedMesh& named : meshes) {
    const meshio::IndexedMesh& mesh = *named.mesh;
    auto render = [&mesh, offset](int64_t first, int64_t last, char* out) {
      for (size_t t = size_t(first); t < size_t(last); ++t) {
        *out++ = char(3);
        for (size_t c = 0; c < 3; ++c) out = putWord(out, mesh.corners[t * 3 + c] + offset);
      }
      return out;
    };
    if (int status = WriteItems(sink, int64_t(mesh.corners.size() / 3), kPlyFaceBytes, settings, path, render,
                                failure);
        status != 0)
      return status;
    offset += uint32_t(mesh.positions.size() / 3);
  }
  return sink.end(failure);
}

// A facet's normal as the library made it, in single precision: its corners' normals added in
// order to zero, then scaled by the reciprocal of the length (left as it is when that is 0).
static std::array<float, 3> facetNormal(const meshio::IndexedMesh& mesh, size_t t) {
  float x = 0.0f, y = 0.0f, z = 0.0f;
  for (size_t c = 0; c < 3; ++c) {
    std::array<float, 3> n = ExportedNormal(mesh, mesh.corners[t * 3 + c]);
    x += n[0], y += n[1], z += n[2];
  }
  float length = std::sqrt(x * x + y * y + z * z);
  if (length == 0.0f) return {x, y, z};
  float reciprocal = 1.0f / length;
  return {x * reciprocal, y * reciprocal, z * reciprocal};
}

int WriteStl(const std::vector<NamedMesh>& meshes, const std::string& path, FileSink& sink,
             const StreamSettings& settings, std::string& failure) {
  uint64_t vertexCount = 0, faceCount = 0;
  countAll(meshes, vertexCount, faceCount);
  if (faceCount > uint64_t(std::numeric_limits<uint32_t>::max())) {
    failure = path + ": " + std::to_string(faceCount) + " triangles are more than an STL file can count";
    return 1;
  }
  if (int status = sink.begin(path, failure); status != 0) return status;
  // The header names the scene as the library did; the triangle count follows it.
  char header[kStlHeaderBytes + 4] = {};
  std::memcpy(header, "AssimpScene", 11);
  putWord(header + kStlHeaderBytes, uint32_t(faceCount));
  if (int status = sink.write(header, sizeof header, failure); status != 0) return status;
  for (const NamedMesh& named : meshes) {
    const meshio::IndexedMesh& mesh = *named.mesh;
    auto render = [&mesh](int64_t first, int64_t last, char* out) {
      for (size_t t = size_t(first); t < size_t(last); ++t) {
        std::array<float, 3> n = facetNormal(mesh, t);
        out = putFloat(out, n[0]), out = putFloat(out, n[1]), out = putFloat(out, n[2]);
        for (size_t c = 0; c < 3; ++c) {
          const float* p = &mesh.positions[size_t(mesh.corners[t * 3 + c]) * 3];
          out = putFloat(out, p[0]), out = putFloat(out, p[1]), out = putFloat(out, p[2]);
        }
        *out++ = 0, *out++ = 0;
      }
      return out;
    };
    if (int status = WriteItems(sink, int64_t(mesh.corners.size() / 3), kStlFacetBytes, settings, path, render,
                                failure);
        status != 0)
      return status;
  }
  return sink.end(failure);
}

}  // namespace meshexport

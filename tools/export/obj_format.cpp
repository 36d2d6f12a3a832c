// Numbers as the shortest text that reads back as the same float; indices in decimal.
#include "export/obj_format.h"

#include <cctype>
#include <charconv>
#include <cstdint>

#include "meshio/level_colours.h"
#include "meshio/mesh_names.h"

namespace meshexport {

namespace {

constexpr size_t kNumberBytes = 32;                             // a float's shortest text, with room
constexpr size_t kVertexLineBytes = 3 + 3 * (kNumberBytes + 1);  // "vn " and three numbers
constexpr size_t kFaceLineBytes = 2 + 3 * (1 + 20 + 2 + 20);     // 'f', three " a//a", '\n'

}  // namespace

// Writes the shortest text that reads back as value, and a separator.
static char* putNumber(char* out, float value, char separator) {
  out = std::to_chars(out, out + kNumberBytes, value).ptr;
  *out++ = separator;
  return out;
}

static void appendNumber(std::string& text, float value, char separator) {
  char digits[kNumberBytes + 1];
  text.append(digits, putNumber(digits, value, separator));
}

// A group or material name as one OBJ word: blanks would split it.
static std::string objWord(const std::string& name) {
  std::string word = name.empty() ? std::string("mesh") : name;
  for (char& c : word)
    if (std::isspace(static_cast<unsigned char>(c))) c = '_';
  return word;
}

// Hands text to sink; 0, or 1 with the reason.
[[nodiscard]] static int writeText(FileSink& sink, const std::string& text, std::string& failure) {
  return sink.write(text.data(), text.size(), failure);
}

// One mesh's lines: its vertices, their normals, its group and material, its faces, whose indices
// count on from vertexTotal (the vertices of the meshes before it).
[[nodiscard]] static int writeMesh(const NamedMesh& named, uint64_t vertexTotal, const std::string& path,
                                   FileSink& sink, const StreamSettings& settings, std::string& failure) {
  const meshio::IndexedMesh& mesh = *named.mesh;
  int64_t vertexCount = int64_t(mesh.positions.size() / 3);
  auto positions = [&mesh](int64_t first, int64_t last, char* out) {
    for (size_t v = size_t(first); v < size_t(last); ++v) {
      *out++ = 'v', *out++ = ' ';
      for (size_t q = 0; q < 3; ++q) out = putNumber(out, mesh.positions[v * 3 + q], q == 2 ? '\n' : ' ');
    }
    return out;
  };
  if (int status = WriteItems(sink, vertexCount, kVertexLineBytes, settings, path, positions, failure); status != 0)
    return status;
  auto normals = [&mesh](int64_t first, int64_t last, char* out) {
    for (size_t v = size_t(first); v < size_t(last); ++v) {
      std::array<float, 3> n = ExportedNormal(mesh, v);
      *out++ = 'v', *out++ = 'n', *out++ = ' ';
      out = putNumber(out, n[0], ' '), out = putNumber(out, n[1], ' '), out = putNumber(out, n[2], '\n');
    }
    return out;
  };
  if (int status = WriteItems(sink, vertexCount, kVertexLineBytes, settings, path, normals, failure); status != 0)
    return status;
  std::string name = objWord(named.name);
  if (int status = writeText(sink, "g " + name + "\nusemtl " + name + "\n", failure); status != 0) return status;
  auto faces = [&mesh, vertexTotal](int64_t first, int64_t last, char* out) {
    for (size_t t = size_t(first); t < size_t(last); ++t) {
      *out++ = 'f';
      for (size_t c = 0; c < 3; ++c) {
        char digits[21];
        char* end = std::to_chars(digits, digits + sizeof digits, vertexTotal + mesh.corners[t * 3 + c] + 1).ptr;
        *out++ = ' ';
        for (const char* d = digits; d != end; ++d) *out++ = *d;
        *out++ = '/', *out++ = '/';
        for (const char* d = digits; d != end; ++d) *out++ = *d;
      }
      *out++ = '\n';
    }
    return out;
  };
  return WriteItems(sink, int64_t(mesh.corners.size() / 3), kFaceLineBytes, settings, path, faces, failure);
}

int WriteObj(const std::vector<NamedMesh>& meshes, const std::string& path, const std::string& materialPath,
             FileSink& sink, const StreamSettings& settings, std::string& failure) {
  if (int status = sink.begin(path, failure); status != 0) return status;
  if (int status = writeText(sink, "# isomesh-export\nmtllib " + meshio::FileName(materialPath) + "\n", failure);
      status != 0)
    return status;
  uint64_t vertexTotal = 0;
  for (const NamedMesh& named : meshes) {
    if (int status = writeMesh(named, vertexTotal, path, sink, settings, failure); status != 0) return status;
    vertexTotal += named.mesh->positions.size() / 3;
  }
  if (int status = sink.end(failure); status != 0) return status;

  std::string materials = "# isomesh-export\n";
  for (const NamedMesh& named : meshes) {
    std::string name = objWord(named.name);
    meshio::Colour colour = meshio::LevelColour(named.levelIndex);
    materials += "newmtl " + name + "\nKd ";
    appendNumber(materials, colour.red, ' ');
    appendNumber(materials, colour.green, ' ');
    appendNumber(materials, colour.blue, '\n');
    materials += "illum 1\n";
  }
  if (int status = sink.begin(materialPath, failure); status != 0) return status;
  if (int status = writeText(sink, materials, failure); status != 0) return status;
  return sink.end(failure);
}

}  // namespace meshexport

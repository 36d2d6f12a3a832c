// The exporter's formats: which the output's extension names, which files an export writes, and
// the rendering of indexed meshes into them (binary PLY, binary STL and OBJ with its material file
// by the exporter itself, streamed; binary glTF 2.0 by the mesh library), each mesh under its own
// name and coloured material. Nothing touches the disk here: the files go to a sink.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "export/file_sink.h"
#include "meshio/indexed_mesh.h"

namespace meshexport {

struct NamedMesh {
  std::string name;                 // the mesh's name in the file (a glTF mesh, an OBJ group)
  const meshio::IndexedMesh* mesh;  // with normals
  size_t levelIndex;                // picks the colour
};

// The format id for a file name's extension (.ply, .stl, .obj, .glb, any case), or nullptr when
// the extension is none of these.
const char* FormatForPath(const std::string& path);

// Whether the format keeps several meshes apart in one file.
bool KeepsMeshesApart(const char* formatId);

// Whether the format's writer joins equal vertices itself, whatever it is given.
bool JoinsVertices(const char* formatId);

// The files an export to path writes: path itself, and for OBJ its material file beside it.
std::vector<std::string> FilesOfExport(const char* formatId, const std::string& path);

// The normal a file gets for vertex v: the mesh's own, or +z for a vertex of only zero-area
// triangles (which has none), since readers of glTF require unit normals.
inline std::array<float, 3> ExportedNormal(const meshio::IndexedMesh& mesh, size_t v) {
  const float* n = &mesh.normals[v * 3];
  if (n[0] == 0.0f && n[1] == 0.0f && n[2] == 0.0f) return {0.0f, 0.0f, 1.0f};
  return {n[0], n[1], n[2]};
}

// Renders the meshes in the format as the files of FilesOfExport(formatId, path), in that order,
// into sink; 0, or 1 with the reason in failure (the sink's as it gave it, or the renderer's after
// the file's name). The bytes are the same whatever the settings.
[[nodiscard]] int ExportMeshes(const std::vector<NamedMesh>& meshes, const char* formatId, const std::string& path,
                               FileSink& sink, const StreamSettings& settings, std::string& failure);

}  // namespace meshexport

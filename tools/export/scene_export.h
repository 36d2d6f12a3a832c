// Writes indexed meshes to a file in one of the formats a mesh library writes (binary PLY, binary
// STL, OBJ, binary glTF 2.0), each mesh under its own name and coloured material.
#pragma once

#include <string>
#include <vector>

#include "meshio/indexed_mesh.h"

namespace meshexport {

struct NamedMesh {
  std::string name;                 // the mesh's name in the file (a glTF mesh, an OBJ group)
  const meshio::IndexedMesh* mesh;  // with normals
  size_t levelIndex;                // picks the colour
};

// The library's format id for a file name's extension (.ply, .stl, .obj, .glb, any case), or
// nullptr when the extension is none of these.
const char* FormatForPath(const std::string& path);

// Whether the format keeps several meshes apart in one file.
bool KeepsMeshesApart(const char* formatId);

// Writes the meshes to path in the format; 0, or 1 with the library's reason in failure.
[[nodiscard]] int ExportMeshes(const std::vector<NamedMesh>& meshes, const char* formatId,
                               const std::string& path, std::string& failure);

}  // namespace meshexport

// Turns indexed meshes into the bytes of a file in one of the formats a mesh library writes
// (binary PLY, binary STL, binary glTF 2.0) or of OBJ with its material file, each mesh under its
// own name and coloured material. Nothing touches the disk here: the caller writes the bytes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "meshio/indexed_mesh.h"
#include "meshio/output_files.h"

namespace meshexport {

struct NamedMesh {
  std::string name;                 // the mesh's name in the file (a glTF mesh, an OBJ group)
  const meshio::IndexedMesh* mesh;  // with normals
  size_t levelIndex;                // picks the colour
};

// Takes each file of an export as it is rendered, its bytes being the pieces one after another
// (they last only for the call); 0, or 1 with the reason in failure, which ends the export.
using FileSink = std::function<int(const std::string& path, const std::vector<meshio::BytePiece>& pieces,
                                   std::string& failure)>;

// The format id for a file name's extension (.ply, .stl, .obj, .glb, any case), or nullptr when
// the extension is none of these.
const char* FormatForPath(const std::string& path);

// Whether the format keeps several meshes apart in one file.
bool KeepsMeshesApart(const char* formatId);

// Whether the format's writer joins equal vertices itself, whatever it is given.
bool JoinsVertices(const char* formatId);

// The files an export to path writes: path itself, and for OBJ its material file beside it.
std::vector<std::string> FilesOfExport(const char* formatId, const std::string& path);

// Renders the meshes in the format as the files of FilesOfExport(formatId, path), in that order,
// handing each to sink; 0, or 1 with the reason in failure (the sink's as it gave it, or the
// renderer's after the file's name).
[[nodiscard]] int ExportMeshes(const std::vector<NamedMesh>& meshes, const char* formatId, const std::string& path,
                               const FileSink& sink, std::string& failure);

}  // namespace meshexport

// OBJ and its material file written by the exporter: one "vn" per "v" (the mesh library's OBJ
// shares equal normals and positions across the whole file, fewer "vn" than "v", which readers
// that keep one normal per vertex cannot take, and has no option against it), faces
// "a//a b//b c//c", a group and a material per mesh. The long sections are streamed in chunks.
#pragma once

#include <string>
#include <vector>

#include "export/file_sink.h"
#include "export/mesh_export.h"

namespace meshexport {

// The meshes as the OBJ at path, then their materials as the file at materialPath, which the OBJ
// names; 0, or 1 with the reason.
[[nodiscard]] int WriteObj(const std::vector<NamedMesh>& meshes, const std::string& path,
                           const std::string& materialPath, FileSink& sink, const StreamSettings& settings,
                           std::string& failure);

}  // namespace meshexport

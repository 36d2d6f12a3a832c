// Binary PLY and binary STL written straight from indexed meshes. Both layouts are fixed and
// small (a short header, then fixed-size little-endian records), so they are rendered here in
// bounded chunks instead of through the mesh library, whose scene (an allocation per triangle,
// copies of every position and normal) and in-memory file cost several times the mesh's memory
// and most of the export's time on large meshes. The bytes are the ones the library wrote for the
// same meshes, header and all, but for the PLY face list's name, "vertex_indices" (the library's
// "vertex_index" is not what most readers look for).
#pragma once

#include <string>
#include <vector>

#include "export/file_sink.h"
#include "export/mesh_export.h"

namespace meshexport {

// The meshes one after another as one binary PLY at path: positions and normals as floats, the
// faces as a byte count and three int indices; 0, or 1 with the reason.
[[nodiscard]] int WritePly(const std::vector<NamedMesh>& meshes, const std::string& path, FileSink& sink,
                           const StreamSettings& settings, std::string& failure);

// The meshes one after another as one binary STL at path: per triangle the normalized sum of its
// corners' normals, then its corners; 0, or 1 with the reason.
[[nodiscard]] int WriteStl(const std::vector<NamedMesh>& meshes, const std::string& path, FileSink& sink,
                           const StreamSettings& settings, std::string& failure);

}  // namespace meshexport

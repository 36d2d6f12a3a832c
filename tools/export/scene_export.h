// The mesh library's writers: a scene built from indexed meshes, one node per mesh below the root
// (so that formats with groups name them) and one material per mesh with the level's colour, then
// rendered into memory by the library and handed to the sink whole. The exporter uses it for
// binary glTF 2.0.
#pragma once

#include <string>
#include <vector>

#include "export/file_sink.h"
#include "export/mesh_export.h"

namespace meshexport {

// Renders the meshes as the file at path in the library's format libraryFormatId ("glb2" gets
// the turn of the mesh's z-up frame into glTF's y-up at its root node); 0, or 1 with the reason.
[[nodiscard]] int RenderWithLibrary(const std::vector<NamedMesh>& meshes, const char* libraryFormatId,
                                    const std::string& path, FileSink& sink, std::string& failure);

}  // namespace meshexport

// The format table and the choice of writer for each format.
#include "export/mesh_export.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "export/binary_formats.h"
#include "export/obj_format.h"
#include "export/scene_export.h"
#include "meshio/mesh_names.h"

namespace meshexport {

namespace {

struct FormatChoice {
  // Lower case with its dot, since choiceForPath lowers the path before comparing.
  const char* extension;
  const char* formatId;      // the mesh library's id of the format
  bool keepsMeshesApart;
};

constexpr FormatChoice kFormats[] = {
    {".ply", "plyb", false}, {".stl", "stlb", false}, {".obj", "obj", true}, {".glb", "glb2", true}};

}  // namespace

// The result points into the constant table, so it stays valid for the whole run and nobody frees
// it.
static const FormatChoice* choiceForPath(const std::string& path) {
  std::string lower = path;
  // Going through unsigned char keeps bytes above 127 from reaching tolower as negative values,
  // which is undefined.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  for (const FormatChoice& choice : kFormats) {
    size_t length = std::strlen(choice.extension);
    // The length test comes first so the subtraction cannot wrap, and it refuses a bare ".ply";
    // "a.PLY" has 5 characters against 4, so the comparison starts at 1 and matches.
    if (lower.size() > length && lower.compare(lower.size() - length, length, choice.extension) == 0)
      return &choice;
  }
  return nullptr;
}

const char* FormatForPath(const std::string& path) {
  const FormatChoice* choice = choiceForPath(path);
  return choice != nullptr ? choice->formatId : nullptr;
}

// formatId must not be null, as strcmp reads it; an id outside the table gives false.
bool KeepsMeshesApart(const char* formatId) {
  for (const FormatChoice& choice : kFormats)
    if (std::strcmp(choice.formatId, formatId) == 0) return choice.keepsMeshesApart;
  return false;
}

// The library's glTF writer always runs its vertex-joining step.
bool JoinsVertices(const char* formatId) { return std::strcmp(formatId, "glb2") == 0; }

// The order matters: ExportMeshes takes element 1 as the material path, and callers match staged
// files to it.
std::vector<std::string> FilesOfExport(const char* formatId, const std::string& path) {
  if (std::strcmp(formatId, "obj") == 0) return {path, meshio::WithExtension(path, ".mtl")};
  return {path};
}

int ExportMeshes(const std::vector<NamedMesh>& meshes, const char* formatId, const std::string& path,
                 FileSink& sink, const StreamSettings& settings, std::string& failure) {
  if (std::strcmp(formatId, "plyb") == 0) return WritePly(meshes, path, sink, settings, failure);
  if (std::strcmp(formatId, "stlb") == 0) return WriteStl(meshes, path, sink, settings, failure);
  if (std::strcmp(formatId, "obj") == 0)
    return WriteObj(meshes, path, FilesOfExport(formatId, path)[1], sink, settings, failure);
  // Reached by "glb2" and by any id not tested above; settings are not passed on, so the thread
  // count has no effect here.
  return RenderWithLibrary(meshes, formatId, path, sink, failure);
}

}  // namespace meshexport

// isomesh-export: converts the converter's mesh files to binary PLY, binary STL, OBJ or binary
// glTF 2.0, welded into indexed surfaces, optionally in real units from the importer's sidecar.
#include <cstdio>
#include <string>
#include <vector>

#include "export/scene_export.h"
#include "meshio/indexed_mesh.h"
#include "meshio/mesh_file_reader.h"
#include "meshio/mesh_names.h"
#include "meshio/sidecar.h"
#include "meshio/tool_main.h"

namespace {

struct ExportRequest {
  std::vector<std::string> meshPaths;
  std::string outputPath;
  std::string sidecarPath;
  bool noWeld = false;
  bool flip = false;
  bool each = false;
};

constexpr char kDescription[] =
    "Converts mesh files of isomesh to binary PLY, binary STL, OBJ or binary glTF 2.0 (.glb),\n"
    "the format chosen by OUT's extension. Vertices at equal coordinates are welded into one.\n"
    "Triangles face toward lower field values (counter-clockwise seen from that side);\n"
    "--flip turns them toward higher values. Several mesh files go into one .glb or .obj as\n"
    "separate meshes (groups); into .ply and .stl, or with --each, one file each, named\n"
    "OUT with -STEM of the mesh file put before the extension.";

}  // namespace

static void complain(const std::string& text) { meshio::Complain("isomesh-export", text); }

// Reads, welds, maps and orients one mesh file; 0, or 1 after saying why on standard error.
[[nodiscard]] static int prepareMesh(const ExportRequest& request, const meshio::Sidecar* sidecar,
                                     const std::string& path, meshio::IndexedMesh& mesh) {
  meshio::ReadOptions options;
  options.weld = !request.noWeld;
  meshio::MeshCounts counts;
  std::string failure;
  if (meshio::ReadMesh(path, options, mesh, counts, failure) != 0) {
    complain(failure);
    return 1;
  }
  std::string report = path + ": " + std::to_string(counts.vertexCount) + " vertices, " +
                       std::to_string(counts.triangleCount) + " triangles";
  if (!request.noWeld) {
    report += "; welded: " + std::to_string(mesh.positions.size() / 3) + " vertices, " +
              std::to_string(mesh.corners.size() / 3) + " triangles";
    if (mesh.droppedTriangles != 0)
      report += " (" + std::to_string(mesh.droppedTriangles) + " collapsed triangles dropped)";
  }
  std::puts(report.c_str());
  if (sidecar != nullptr) meshio::MapToReal(*sidecar, mesh);
  if (request.flip) meshio::ReverseWinding(mesh);
  meshio::ComputeVertexNormals(mesh);
  return 0;
}

[[nodiscard]] static int writeFile(const std::vector<meshexport::NamedMesh>& meshes, const char* formatId,
                                   const std::string& path) {
  std::string failure;
  if (meshexport::ExportMeshes(meshes, formatId, path, failure) != 0) {
    complain(path + ": " + failure);
    return 1;
  }
  size_t triangleCount = 0;
  for (const meshexport::NamedMesh& named : meshes) triangleCount += named.mesh->corners.size() / 3;
  std::printf("wrote %s: %zu mesh%s, %zu triangles\n", path.c_str(), meshes.size(),
              meshes.size() == 1 ? "" : "es", triangleCount);
  return 0;
}

static int runExport(const ExportRequest& request) {
  const char* formatId = meshexport::FormatForPath(request.outputPath);
  meshio::Sidecar sidecar;
  if (!request.sidecarPath.empty()) {
    std::string failure;
    if (meshio::ReadSidecar(request.sidecarPath, sidecar, failure) != 0) {
      complain(failure);
      return 1;
    }
  }
  const meshio::Sidecar* mapping = request.sidecarPath.empty() ? nullptr : &sidecar;
  // Every input is read before anything is written, so a refused input leaves no output behind.
  std::vector<meshio::IndexedMesh> meshes(request.meshPaths.size());
  std::vector<meshexport::NamedMesh> named;
  for (size_t m = 0; m < meshes.size(); ++m) {
    if (prepareMesh(request, mapping, request.meshPaths[m], meshes[m]) != 0) return 1;
    // A level without surface (outside the field's values) would be an empty mesh that some
    // formats cannot hold and viewers trip over.
    if (meshes[m].corners.empty()) {
      std::printf("%s: no triangles, left out\n", request.meshPaths[m].c_str());
      continue;
    }
    named.push_back({meshio::MeshStem(request.meshPaths[m]), &meshes[m], m});
  }
  if (named.empty()) {
    complain("no triangles in any mesh file: nothing written");
    return 1;
  }
  bool oneFile = named.size() == 1 || (!request.each && meshexport::KeepsMeshesApart(formatId));
  if (oneFile) return writeFile(named, formatId, request.outputPath);
  for (const meshexport::NamedMesh& mesh : named)
    if (writeFile({mesh}, formatId, meshio::WithSuffix(request.outputPath, mesh.name)) != 0) return 1;
  return 0;
}

int main(int argc, char** argv) {
  CLI::App app(kDescription, "isomesh-export");
  ExportRequest request;
  app.add_option("MESH", request.meshPaths, "mesh files written by isomesh")->required();
  app.add_option("-o,--output", request.outputPath, "output file: .ply, .stl, .obj or .glb")
      ->required()
      ->check([](const std::string& path) {
        return meshexport::FormatForPath(path) != nullptr
                   ? std::string()
                   : "the extension of " + path + " is none of .ply, .stl, .obj, .glb";
      });
  app.add_option("--sidecar", request.sidecarPath,
                 "the importer's FIELD.json: map index coordinates to real units")
      ->check(CLI::ExistingFile);
  app.add_flag("--no-weld", request.noWeld, "keep three vertices per triangle, as the mesh file has");
  app.add_flag("--flip", request.flip, "make the triangles face toward higher field values");
  app.add_flag("--each", request.each, "write one file per mesh file also for .glb and .obj");
  if (int exitStatus = meshio::ParseToolArguments(app, argc, argv); exitStatus >= 0) return exitStatus;
  return runExport(request);
}

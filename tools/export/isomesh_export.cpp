// isomesh-export: converts the converter's mesh files to binary PLY, binary STL, OBJ or binary
// glTF 2.0, welded into indexed surfaces, optionally in real units from the importer's sidecar.
#include <cstdio>
#include <string>
#include <vector>

#include "export/mesh_export.h"
#include "meshio/indexed_mesh.h"
#include "meshio/mesh_file_reader.h"
#include "meshio/mesh_names.h"
#include "meshio/output_files.h"
#include "meshio/sidecar.h"
#include "meshio/tool_main.h"
#include "platform/platform.h"

namespace {

struct ExportRequest {
  std::vector<std::string> meshPaths;
  std::string outputPath;
  std::string sidecarPath;
  bool noWeld = false;
  bool flip = false;
  bool each = false;
};

// One file the export writes (with its material file for OBJ) and the meshes it holds.
struct PlannedFile {
  std::string path;
  std::vector<meshexport::NamedMesh> meshes;
};

constexpr char kDescription[] =
    "Converts mesh files of isomesh to binary PLY, binary STL, OBJ or binary glTF 2.0 (.glb),\n"
    "the format chosen by OUT's extension. Vertices at equal coordinates are welded into one.\n"
    "Triangles face toward lower field values (counter-clockwise seen from that side);\n"
    "--flip turns them toward higher values. Several mesh files go into one .glb or .obj as\n"
    "separate meshes (groups); into .ply and .stl, or with --each, one file each, named\n"
    "OUT with -STEM of the mesh file put before the extension. Every file is written whole\n"
    "under a temporary name and renamed into place, so a failure leaves the old ones.";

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
  std::string report = path + ": " + meshio::Counted(counts.vertexCount, "vertex", "vertices") + ", " +
                       meshio::Counted(counts.triangleCount, "triangle", "triangles");
  if (!request.noWeld) {
    report += "; welded: " + meshio::Counted(int64_t(mesh.positions.size() / 3), "vertex", "vertices") + ", " +
              meshio::Counted(int64_t(mesh.corners.size() / 3), "triangle", "triangles");
    if (mesh.droppedTriangles != 0)
      report += " (" + meshio::Counted(mesh.droppedTriangles, "collapsed triangle", "collapsed triangles") +
                " dropped)";
  }
  std::puts(report.c_str());
  if (sidecar != nullptr && meshio::PlaceInRealUnits(*sidecar, request.sidecarPath, path, mesh, failure) != 0) {
    complain(failure);
    return 1;
  }
  if (request.flip) meshio::ReverseWinding(mesh);
  meshio::ComputeVertexNormals(mesh);
  return 0;
}

// The files of the export: one for all meshes, or one per mesh; 0, or 1 when two meshes of one
// file name would share a file.
[[nodiscard]] static int planFiles(const ExportRequest& request, const char* formatId,
                                   const std::vector<meshexport::NamedMesh>& named, std::vector<PlannedFile>& plan) {
  bool oneFile = named.size() == 1 || (!request.each && meshexport::KeepsMeshesApart(formatId));
  if (oneFile) {
    plan.push_back({request.outputPath, named});
    return 0;
  }
  for (const meshexport::NamedMesh& mesh : named) {
    for (const PlannedFile& earlier : plan)
      if (earlier.meshes[0].name == mesh.name) {
        complain(request.meshPaths[earlier.meshes[0].levelIndex] + " and " + request.meshPaths[mesh.levelIndex] +
                 " would both be written to " + meshio::WithSuffix(request.outputPath, mesh.name) +
                 ": nothing written (export them one at a time, or rename one)");
        return 1;
      }
    plan.push_back({meshio::WithSuffix(request.outputPath, mesh.name), {mesh}});
  }
  return 0;
}

// Writes each file of the export under its temporary name as it is rendered, keeping the
// complete ones for the commit; a file not ended (a failed write, a failed rendering) is removed.
class StagingSink final : public meshexport::FileSink {
 public:
  explicit StagingSink(std::vector<meshio::StagedOutput>& staged) : staged_(staged) {}
  ~StagingSink() override { meshio::AbandonOutput(writer_); }
  int begin(const std::string& path, std::string& failure) override {
    return meshio::BeginOutput(path, writer_, failure) == 0 ? 0 : nothingWritten(failure);
  }
  int write(const void* bytes, size_t byteCount, std::string& failure) override {
    return meshio::WriteOutput(writer_, bytes, byteCount, failure) == 0 ? 0 : nothingWritten(failure);
  }
  int end(std::string& failure) override {
    meshio::StagedOutput complete;
    if (meshio::FinishOutput(writer_, complete, failure) != 0) return nothingWritten(failure);
    staged_.push_back(complete);
    return 0;
  }

 private:
  static int nothingWritten(std::string& failure) {
    failure += ": nothing written";
    return 1;
  }
  std::vector<meshio::StagedOutput>& staged_;
  meshio::OutputWriter writer_;
};

// Renders and stages every planned file, then puts them all in place; 0, or 1 after saying why
// (no output is then changed).
[[nodiscard]] static int writeFiles(const char* formatId, const std::vector<PlannedFile>& plan) {
  std::vector<meshio::StagedOutput> staged;
  std::string failure;
  meshexport::StreamSettings settings;
  settings.threadCount = platform::UsableCpuCount();
  for (const PlannedFile& file : plan) {
    StagingSink sink(staged);
    if (meshexport::ExportMeshes(file.meshes, formatId, file.path, sink, settings, failure) != 0) {
      meshio::DiscardOutputs(staged);
      complain(failure);
      return 1;
    }
  }
  if (meshio::CommitOutputs(staged, failure) != 0) {
    complain(failure);
    return 1;
  }
  size_t stagedIndex = 0;
  for (const PlannedFile& file : plan) {
    size_t triangleCount = 0;
    for (const meshexport::NamedMesh& named : file.meshes) triangleCount += named.mesh->corners.size() / 3;
    std::string line = "wrote " + file.path + ": " +
                       meshio::Counted((long long)file.meshes.size(), "mesh", "meshes") + ", " +
                       meshio::Counted((long long)triangleCount, "triangle", "triangles");
    std::vector<std::string> parts = meshexport::FilesOfExport(formatId, file.path);
    for (size_t part = 1; part < parts.size(); ++part)
      line += "; materials in " + parts[part] +
              (staged[stagedIndex + part].replaces ? " (in place of the file of that name)" : "");
    stagedIndex += parts.size();
    std::puts(line.c_str());
  }
  return 0;
}

static int runExport(const ExportRequest& request) {
  const char* formatId = meshexport::FormatForPath(request.outputPath);
  // The library's glTF writer joins equal vertices whatever it is given.
  if (request.noWeld && meshexport::JoinsVertices(formatId)) {
    complain("--no-weld cannot be kept for .glb: its writer joins equal vertices itself; export .ply, .stl "
             "or .obj to keep three vertices per triangle");
    return 2;
  }
  meshio::Sidecar sidecar;
  if (!request.sidecarPath.empty()) {
    std::string failure;
    if (meshio::ReadSidecar(request.sidecarPath, sidecar, failure) != 0) {
      complain(failure);
      return 1;
    }
  }
  const meshio::Sidecar* mapping = request.sidecarPath.empty() ? nullptr : &sidecar;
  // Every input is read and every output checked before anything is written, so a refused input
  // or output leaves no file changed.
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
  std::vector<PlannedFile> plan;
  if (planFiles(request, formatId, named, plan) != 0) return 1;
  std::vector<std::string> outputs, inputs = request.meshPaths;
  for (const PlannedFile& file : plan)
    for (const std::string& part : meshexport::FilesOfExport(formatId, file.path)) outputs.push_back(part);
  if (!request.sidecarPath.empty()) inputs.push_back(request.sidecarPath);
  std::string failure;
  if (meshio::CheckOutputs(outputs, inputs, failure) != 0) {
    complain(failure);
    return 1;
  }
  return writeFiles(formatId, plan);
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
  app.add_flag("--no-weld", request.noWeld,
               "keep three vertices per triangle, as the mesh file has (not for .glb)");
  app.add_flag("--flip", request.flip, "make the triangles face toward higher field values");
  app.add_flag("--each", request.each, "write one file per mesh file also for .glb and .obj");
  if (int exitStatus = meshio::ParseToolArguments(app, argc, argv); exitStatus >= 0) return exitStatus;
  return runExport(request);
}

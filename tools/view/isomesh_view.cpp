// isomesh-view: draws one or more mesh files of isomesh into a PNG picture, a colour per level,
// with no display or graphics device.
#include <cstdio>
#include <string>
#include <vector>

#include "meshio/indexed_mesh.h"
#include "meshio/level_colours.h"
#include "meshio/mesh_file_reader.h"
#include "meshio/tool_main.h"
#include "view/png_file.h"
#include "view/raster.h"

namespace {

struct ViewRequest {
  std::vector<std::string> meshPaths;
  std::string outputPath;
  std::vector<int> size = {800, 600};
  std::vector<double> view = {35.0, 25.0};
  bool cut = false;
};

constexpr char kDescription[] =
    "Draws mesh files of isomesh into a PNG picture: a colour per mesh file in the order given,\n"
    "lit from the upper left, both sides of the surface shaded, in an orthographic view that\n"
    "fits the whole surface, with z up. The same meshes and options give the same bytes.";

}  // namespace

static void complain(const std::string& text) { meshio::Complain("isomesh-view", text); }

static int runView(const ViewRequest& request) {
  std::vector<meshio::IndexedMesh> meshes(request.meshPaths.size());
  std::vector<meshview::ViewMesh> views;
  for (size_t m = 0; m < meshes.size(); ++m) {
    // Welding gives the smooth normals that light the surface without showing its facets.
    meshio::MeshCounts counts;
    std::string failure;
    if (meshio::ReadMesh(request.meshPaths[m], meshio::ReadOptions{}, meshes[m], counts, failure) != 0) {
      complain(failure);
      return 1;
    }
    meshio::ComputeVertexNormals(meshes[m]);
    views.push_back({&meshes[m], meshio::LevelColour(m)});
  }
  meshview::ViewSettings settings;
  settings.width = request.size[0];
  settings.height = request.size[1];
  settings.azimuthDegrees = request.view[0];
  settings.elevationDegrees = request.view[1];
  settings.cutOctant = request.cut;
  meshview::Picture picture;
  std::string failure;
  if (meshview::RenderMeshes(views, settings, picture, failure) != 0) {
    complain(failure);
    return 1;
  }
  if (meshview::WritePng(picture, request.outputPath, failure) != 0) {
    complain(request.outputPath + ": " + failure);
    return 1;
  }
  std::printf("wrote %s: %d x %d pixels, %zu mesh%s\n", request.outputPath.c_str(), picture.width,
              picture.height, views.size(), views.size() == 1 ? "" : "es");
  return 0;
}

int main(int argc, char** argv) {
  CLI::App app(kDescription, "isomesh-view");
  ViewRequest request;
  app.add_option("MESH", request.meshPaths, "mesh files written by isomesh")->required();
  app.add_option("-o,--output", request.outputPath, "the PNG file to write")->required();
  app.add_option("--size", request.size, "picture size W,H in pixels, each 16 to 8192 (default 800,600)")
      ->delimiter(',')
      ->expected(2)
      ->check(CLI::Range(16, 8192));
  app.add_option("--view", request.view,
                 "eye direction AZIMUTH,ELEVATION in degrees (default 35,25): azimuth around z from\n"
                 "+x toward +y, elevation above the x-y plane")
      ->delimiter(',')
      ->expected(2)
      ->check(CLI::Range(-360.0, 360.0));
  app.add_flag("--cut", request.cut, "leave out the eighth of space nearest the eye, to show inner levels");
  if (int exitStatus = meshio::ParseToolArguments(app, argc, argv); exitStatus >= 0) return exitStatus;
  return runView(request);
}

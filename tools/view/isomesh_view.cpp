// isomesh-view: draws one or more mesh files of isomesh into a PNG picture, a colour per level,
// with no display or graphics device.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "meshio/indexed_mesh.h"
#include "meshio/level_colours.h"
#include "meshio/mesh_file_reader.h"
#include "meshio/output_files.h"
#include "meshio/sidecar.h"
#include "meshio/tool_main.h"
#include "view/png_file.h"
#include "view/raster.h"

namespace {

// The options are checked as they are parsed, then the meshes are read, optionally placed in real
// units and lit, and the set is rendered, encoded and put in place as one file. main fills a
// single ViewRequest and runView only reads it, relying on the checks main attaches to the
// options. Usage errors end with status 2, failures in runView with 1 after a message. The picture
// is encoded completely in memory before any output is staged, so a failure up to then leaves an
// existing picture untouched.
struct ViewRequest {
  std::vector<std::string> meshPaths;
  std::string outputPath;
  std::string sidecarPath;
  std::string size = "800,600";
  std::vector<double> view = {35.0, 25.0};
  bool cut = false;
};

constexpr int kSmallestSide = 16;
constexpr int kLargestSide = 8192;

constexpr char kDescription[] =
    "Draws mesh files of isomesh into a PNG picture: a colour per mesh file in the order given,\n"
    "lit from the upper left, both sides of the surface shaded, in an orthographic view that\n"
    "fits the whole surface, with z up. The mesh's own coordinates (index units for a field the\n"
    "importer wrote) are drawn unless --sidecar gives the real grid. The same meshes and\n"
    "options give the same bytes.";

}  // namespace

static void complain(const std::string& text) { meshio::Complain("isomesh-view", text); }

// "W,H" as two whole numbers of pixels in range; false otherwise.
static bool parseSize(const std::string& text, int& width, int& height) {
  const char* end = text.data() + text.size();
  // The conversion skips no white space and stops at the first character that is not part of the
  // number, so "800,600" leaves first.ptr on the comma while "800" alone reaches the end and is
  // refused.
  std::from_chars_result first = std::from_chars(text.data(), end, width);
  if (first.ec != std::errc() || first.ptr == end || *first.ptr != ',') return false;
  std::from_chars_result second = std::from_chars(first.ptr + 1, end, height);
  // The second number must use up the text, so "800,600x" fails. The range is tested last: "800,5"
  // returns false with 800 and 5 already stored.
  return second.ec == std::errc() && second.ptr == end && width >= kSmallestSide && width <= kLargestSide &&
         height >= kSmallestSide && height <= kLargestSide;
}

static bool endsWithPng(const std::string& path) {
  // At least one character must precede the extension: "a.png" has five and passes, ".png" alone
  // has four and does not.
  if (path.size() < 5) return false;
  std::string extension = path.substr(path.size() - 4);
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char can hold for bytes above 127.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return extension == ".png";
}

// Reads one mesh file, maps it to real units when a sidecar is given, and lights it; 0, or 1
// after saying why.
[[nodiscard]] static int prepareMesh(const ViewRequest& request, const meshio::Sidecar* sidecar,
                                     const std::string& path, meshio::IndexedMesh& mesh) {
  // Welding gives the smooth normals that light the surface without showing its facets.
  meshio::MeshCounts counts;
  std::string failure;
  if (meshio::ReadMesh(path, meshio::ReadOptions{}, mesh, counts, failure) != 0) {
    complain(failure);
    return 1;
  }
  if (sidecar != nullptr && meshio::PlaceInRealUnits(*sidecar, request.sidecarPath, path, mesh, failure) != 0) {
    complain(failure);
    return 1;
  }
  // Normals come after the placement, which may scale the axes unequally, reorder them and reverse
  // the winding; normals taken earlier would belong to the old shape.
  meshio::ComputeVertexNormals(mesh);
  return 0;
}

static int runView(const ViewRequest& request) {
  meshview::ViewSettings settings;
  // The result can be ignored: the text is either the default or has passed the same function as
  // the check of --size.
  parseSize(request.size, settings.width, settings.height);
  settings.azimuthDegrees = request.view[0];
  settings.elevationDegrees = request.view[1];
  settings.cutOctant = request.cut;
  meshio::Sidecar sidecar;
  std::string failure;
  if (!request.sidecarPath.empty() && meshio::ReadSidecar(request.sidecarPath, sidecar, failure) != 0) {
    complain(failure);
    return 1;
  }
  const meshio::Sidecar* mapping = request.sidecarPath.empty() ? nullptr : &sidecar;
  // Sized once and never grown, because views keeps pointers to the elements and a reallocation
  // would leave them dangling.
  std::vector<meshio::IndexedMesh> meshes(request.meshPaths.size());
  std::vector<meshview::ViewMesh> views;
  for (size_t m = 0; m < meshes.size(); ++m) {
    if (prepareMesh(request, mapping, request.meshPaths[m], meshes[m]) != 0) return 1;
    // A level without surface is left out, as the exporter leaves it out; its colour stays the
    // one of its place in the list.
    if (meshes[m].corners.empty()) {
      std::printf("%s: no triangles, left out\n", request.meshPaths[m].c_str());
      continue;
    }
    // The colour follows m, not the number of views: with three files and the second empty, the
    // two views get colours 0 and 2.
    views.push_back({&meshes[m], meshio::LevelColour(m)});
  }
  if (views.empty()) {
    complain("no triangles in any mesh file: nothing drawn");
    return 1;
  }
  // The sidecar counts as an input too, so the picture cannot replace it. The check precedes the
  // rendering, so a refused output costs no drawing.
  std::vector<std::string> inputs = request.meshPaths;
  if (!request.sidecarPath.empty()) inputs.push_back(request.sidecarPath);
  if (meshio::CheckOutputs({request.outputPath}, inputs, failure) != 0) {
    complain(failure);
    return 1;
  }
  meshview::Picture picture;
  if (meshview::RenderMeshes(views, settings, picture, failure) != 0) {
    complain(failure);
    return 1;
  }
  std::vector<unsigned char> bytes;
  std::vector<meshio::StagedOutput> staged(1);
  if (meshview::EncodePng(picture, bytes, failure) != 0) {
    complain(request.outputPath + ": " + failure);
    return 1;
  }
  // The one piece points into bytes, which must stay unchanged until this call returns. A failure
  // leaves no temporary file, so nothing needs discarding.
  if (meshio::StageOutput(request.outputPath, {{bytes.data(), bytes.size()}}, staged[0], failure) != 0) {
    complain(failure + ": nothing written");
    return 1;
  }
  if (meshio::CommitOutputs(staged, failure) != 0) {
    complain(failure);
    return 1;
  }
  std::string units = mapping != nullptr ? "real units of " + request.sidecarPath
                                         : std::string("the meshes' own units (index units; --sidecar gives real ones)");
  // The count is of meshes drawn, so three files with one empty are reported as "2 meshes".
  std::printf("wrote %s: %d x %d pixels, %s, in %s\n", request.outputPath.c_str(), picture.width, picture.height,
              meshio::Counted((long long)views.size(), "mesh", "meshes").c_str(), units.c_str());
  return 0;
}

int main(int argc, char** argv) {
  CLI::App app(kDescription, "isomesh-view");
  // The options bind to these fields by reference and parsing writes through them, so the request
  // must outlive the parse.
  ViewRequest request;
  app.add_option("MESH", request.meshPaths, "mesh files written by isomesh")->required();
  app.add_option("-o,--output", request.outputPath, "the PNG file to write (.png)")
      ->required()
      ->check([](const std::string& path) {
        return endsWithPng(path) ? std::string()
                                 : "the extension of " + path + " is not .png: isomesh-view writes PNG only";
      });
  // A missing sidecar is a usage error here, with status 2; one that exists but does not parse
  // ends with 1 in runView.
  app.add_option("--sidecar", request.sidecarPath,
                 "the importer's FIELD.json: draw in its real units (default: the meshes' own units)")
      ->check(CLI::ExistingFile);
  app.add_option("--size", request.size, "picture size W,H in pixels, each 16 to 8192 (default 800,600)")
      ->check([](const std::string& text) {
        int width = 0, height = 0;
        return parseSize(text, width, height)
                   ? std::string()
                   : "takes W,H: two whole numbers of pixels from 16 to 8192 with a comma between "
                     "(as 800,600), not " + text;
      });
  // The comma splits the value before the check runs, so "35,25" is tested as "35" and then "25".
  // Requiring two values is what lets runView index view[0] and view[1].
  app.add_option("--view", request.view,
                 "eye direction AZIMUTH,ELEVATION in degrees (default 35,25): azimuth around z from\n"
                 "+x toward +y, elevation above the x-y plane")
      ->delimiter(',')
      ->expected(2)
      ->check([](const std::string& text) {
        double degrees = 0.0;
        const char* end = text.data() + text.size();
        std::from_chars_result read = std::from_chars(text.data(), end, degrees);
        bool fine = read.ec == std::errc() && read.ptr == end && std::isfinite(degrees) && degrees >= -360.0 &&
                    degrees <= 360.0;
        return fine ? std::string() : "takes two angles in degrees from -360 to 360, not " + text;
      });
  app.add_flag("--cut", request.cut, "leave out the eighth of space nearest the eye, to show inner levels");
  // Only -1 means go on; 0 after --help must end the program too, hence the test for >= 0.
  if (int exitStatus = meshio::ParseToolArguments(app, argc, argv); exitStatus >= 0) return exitStatus;
  return runView(request);
}

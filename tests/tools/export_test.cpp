// isomesh-export on the real binary: every format read back with the mesh library, welding, the
// winding, the real-unit map of the sidecar, refused inputs and usage errors.
#include <gtest/gtest.h>

#include <assimp/Importer.hpp>
#include <assimp/scene.h>

#include <array>
#include <filesystem>
#include <cmath>
#include <map>
#include <numbers>
#include <cstdio>

#include "tool_harness.h"

namespace {

using toolstest::RunTool;
using toolstest::ScratchFolder;
using toolstest::ToolRun;

// The scratch folder is passed as the place to run in, so tests name inputs and outputs relative
// to it and look for the results through folder.file().
ToolRun runExport(const ScratchFolder& folder, const std::vector<std::string>& arguments) {
  return RunTool(ISOMESH_EXPORT_BINARY, arguments, folder.path());
}

// A mesh read back: triangles as corner positions, welded again by exact equality of the floats,
// which any faithful writer keeps.
struct ReadBack {
  std::string name;
  // Distinct positions in the order the triangles first use them, so index 0 is the first corner
  // of the first triangle.
  std::vector<std::array<float, 3>> vertices;
  std::vector<std::array<uint32_t, 3>> triangles;
};

// Everything is copied out of the scene because the importer owns it and frees it on return. Flags
// of 0 ask Assimp for no post-processing, so it neither joins vertices nor splits faces itself. A
// file that cannot be read records a failure and gives an empty list, so callers check the size
// before they index. Vertices are taken without the node transforms, so a glTF root node's turn
// does not show here.
std::vector<ReadBack> importMeshes(const std::string& path) {
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(path, 0);
  EXPECT_NE(scene, nullptr) << path << ": " << importer.GetErrorString();
  std::vector<ReadBack> meshes;
  if (scene == nullptr) return meshes;
  for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
    const aiMesh& mesh = *scene->mMeshes[m];
    ReadBack back;
    back.name = mesh.mName.C_Str();
    // The keys are compared as floats, so 0.0 and -0.0 are one vertex, and the sign stored is that
    // of the first one met.
    std::map<std::array<float, 3>, uint32_t> indexOf;
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
      EXPECT_EQ(mesh.mFaces[f].mNumIndices, 3u);
      std::array<uint32_t, 3> triangle{};
      for (unsigned c = 0; c < 3; ++c) {
        const aiVector3D& p = mesh.mVertices[mesh.mFaces[f].mIndices[c]];
        // The candidate index is the current vertex count. It is used only when the position is
        // new, and the push_back below then fills exactly that slot, which keeps map and vector in
        // step.
        auto [it, added] = indexOf.try_emplace({p.x, p.y, p.z}, uint32_t(back.vertices.size()));
        if (added) back.vertices.push_back({p.x, p.y, p.z});
        triangle[c] = it->second;
      }
      back.triangles.push_back(triangle);
    }
    meshes.push_back(std::move(back));
  }
  return meshes;
}

// The volume the triangles enclose, positive when they face outward (counter-clockwise seen from
// outside).
double signedVolume(const ReadBack& mesh) {
  // Sums the signed tetrahedra from the origin to each triangle, a · (b × c) / 6. For a closed
  // surface the parts outside the body cancel, so the position of the origin does not matter. The
  // corners (1,0,0), (0,1,0), (0,0,1) give 1/6, and swapping two of them gives -1/6. Each product
  // is taken in double so that float rounding does not build up over thousands of triangles.
  double volume = 0.0;
  for (const auto& t : mesh.triangles) {
    const auto &a = mesh.vertices[t[0]], &b = mesh.vertices[t[1]], &c = mesh.vertices[t[2]];
    volume += (double(a[0]) * (double(b[1]) * c[2] - double(b[2]) * c[1]) +
               double(a[1]) * (double(b[2]) * c[0] - double(b[0]) * c[2]) +
               double(a[2]) * (double(b[0]) * c[1] - double(b[1]) * c[0])) / 6.0;
  }
  return volume;
}

// Every directed edge meets its reverse exactly once.
void expectClosedSurface(const ReadBack& mesh) {
  // Triangle (0,1,2) enters the edges 0-1, 1-2 and 2-0, so a neighbour across 0-1 that is wound
  // the same way must enter 1-0. A hole leaves an edge without its reverse, while a neighbour
  // wound the other way enters 0-1 a second time.
  std::map<std::pair<uint32_t, uint32_t>, int> edges;
  for (const auto& t : mesh.triangles)
    for (int side = 0; side < 3; ++side) ++edges[{t[size_t(side)], t[size_t((side + 1) % 3)]}];
  // Faults are summed and checked once, so a broken mesh gives one message rather than one for
  // every bad edge.
  int64_t faults = 0;
  for (const auto& [edge, count] : edges) {
    auto reverse = edges.find({edge.second, edge.first});
    faults += count != 1 || reverse == edges.end() || reverse->second != 1;
  }
  EXPECT_EQ(faults, 0) << mesh.name << ": edges not shared by exactly two triangles";
}

struct Report {
  // -1 stands for a line that was not found or not understood. No real count equals it, so a
  // comparison with an expected count fails rather than passing by accident.
  int64_t vertices = -1, triangles = -1, weldedVertices = -1, weldedTriangles = -1;
};

// The numbers of the report line "NAME: V vertices, T triangles; welded: V' vertices, T' triangles".
Report reportOf(const std::string& output, const std::string& meshName) {
  Report report;
  size_t start = output.find(meshName + ": ");
  if (start == std::string::npos) return report;
  std::string line = output.substr(start + meshName.size() + 2, output.find('\n', start) - start);
  long long numbers[4];
  // All four numbers must be read, or the report keeps its -1 values. The words are matched in the
  // plural, so a line with "1 triangle;" is not understood here; the sidecar test compares such a
  // line as whole text.
  if (std::sscanf(line.c_str(), "%lld vertices, %lld triangles; welded: %lld vertices, %lld triangles",
                  &numbers[0], &numbers[1], &numbers[2], &numbers[3]) == 4)
    report = {numbers[0], numbers[1], numbers[2], numbers[3]};
  return report;
}

class ExportTest : public testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test starts with its own folder and
  // spheres. A failed assertion here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(toolstest::MakeExampleSpheres(folder.path())); }
  ScratchFolder folder;
};

TEST_F(ExportTest, EveryFormatReadsBackAsTheWeldedClosedSpheresFacingInward) {
  struct Case {
    const char* output;
    std::vector<std::string> files;   // what the export writes
  };
  // GLB and OBJ hold both spheres in one file. PLY and STL get one file per mesh, named after the
  // output's stem, a dash and the mesh file's stem.
  const Case cases[] = {{"spheres.glb", {"spheres.glb"}},
                        {"spheres.obj", {"spheres.obj"}},
                        {"spheres.ply", {"spheres-sphere-05.ply", "spheres-sphere-08.ply"}},
                        {"spheres.stl", {"spheres-sphere-05.stl", "spheres-sphere-08.stl"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    ToolRun run = runExport(folder, {"sphere-05.msh", "sphere-08.msh", "-o", c.output});
    ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    const Report reports[2] = {reportOf(run.standardOutput, "sphere-05.msh"),
                               reportOf(run.standardOutput, "sphere-08.msh")};
    // These are the counts before welding, where each triangle has three vertices of its own:
    // 10788 is 3 x 3596 and 27780 is 3 x 9260.
    EXPECT_EQ(reports[0].vertices, 10788);
    EXPECT_EQ(reports[1].vertices, 27780);
    std::vector<ReadBack> meshes;
    // Meshes are gathered in file order, so index 0 is the 0.5 sphere and index 1 the 0.8 sphere
    // whether they came from one file or two. The reports and radii are indexed the same way.
    for (const std::string& file : c.files)
      for (ReadBack& mesh : importMeshes(folder.file(file))) meshes.push_back(std::move(mesh));
    // The names and counts that readers other than the mesh library rely on: the PLY face list
    // as "vertex_indices", and one OBJ normal per vertex.
    std::string first = toolstest::ReadBytes(folder.file(c.files[0]));
    if (c.files[0].ends_with(".ply")) {
      std::string header = first.substr(0, first.find("end_header\n"));
      EXPECT_NE(header.find("\nproperty list uchar int vertex_indices\n"), std::string::npos) << header;
    }
    if (c.files[0].ends_with(".obj")) {
      size_t positions = 0, normals = 0;
      // Steps from one line start to the next. After a last line without a newline, find gives
      // npos and npos + 1 wraps to 0, which would start the scan again; the break at the end of
      // the body prevents that.
      for (size_t line = 0; line < first.size(); line = first.find('\n', line) + 1) {
        positions += first.compare(line, 2, "v ") == 0;
        normals += first.compare(line, 3, "vn ") == 0;
        if (first.find('\n', line) == std::string::npos) break;
      }
      // The OBJ file holds the vertices of both spheres, so the count is compared with the sum of
      // the two welded counts.
      EXPECT_EQ(positions, size_t(reports[0].weldedVertices + reports[1].weldedVertices));
      EXPECT_EQ(normals, positions);
    }
    ASSERT_EQ(meshes.size(), 2u);
    const double radii[2] = {0.5, 0.8};
    for (int level = 0; level < 2; ++level) {
      SCOPED_TRACE(level);
      const ReadBack& mesh = meshes[size_t(level)];
      // importMeshes welds by exact position, so equality here means that the tool left no two
      // vertices at one place and that the format kept distinct positions distinct.
      EXPECT_EQ(int64_t(mesh.vertices.size()), reports[level].weldedVertices);
      EXPECT_EQ(int64_t(mesh.triangles.size()), reports[level].weldedTriangles);
      // A closed triangle surface like a sphere has about half as many vertices as triangles, so
      // welding shrinks three vertices per triangle about sixfold: 3596 triangles need about 1800
      // vertices instead of 10788. The factor 4 leaves room below that.
      EXPECT_LT(mesh.vertices.size() * 4, size_t(reports[level].vertices));
      expectClosedSurface(mesh);
      double ball = 4.0 / 3.0 * std::numbers::pi * std::pow(radii[level], 3);
      // The volume is negative because the faces point inward. For radius 0.5 the ball is about
      // 0.524, so about -0.524 is expected; the 3 % allows for flat triangles standing in for a
      // curved surface.
      EXPECT_NEAR(signedVolume(mesh), -ball, 0.03 * ball) << "faces toward the lower values inside";
    }
  }
}

TEST_F(ExportTest, OneFilePerMeshFileWhenAsked) {
  // This run has to come before the folder is created, since it checks that the tool does not
  // write into a folder that is missing.
  ToolRun run = runExport(folder, {"sphere-05.msh", "sphere-08.msh", "-o", "out/level.glb", "--each"});
  ASSERT_NE(run.exitStatus, 0) << "a missing folder is a failure";
  std::filesystem::create_directory(folder.file("out"));
  run = runExport(folder, {"sphere-05.msh", "sphere-08.msh", "-o", "out/level.glb", "--each"});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_EQ(importMeshes(folder.file("out/level-sphere-05.glb")).size(), 1u);
  EXPECT_EQ(importMeshes(folder.file("out/level-sphere-08.glb")).size(), 1u);
  // With --each, the name given to -o serves only as a pattern for the others, and no file of that
  // very name appears.
  EXPECT_FALSE(toolstest::FileExists(folder.file("out/level.glb")));
}

TEST_F(ExportTest, FlipTurnsTheFacesAndNoWeldKeepsEveryVertex) {
  // With a single mesh, PLY is written under the given name itself, without the mesh's name added.
  ToolRun run = runExport(folder, {"sphere-05.msh", "-o", "flipped.ply", "--flip", "--no-weld"});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  // The scene is read directly because importMeshes would weld the vertices again and hide what
  // --no-weld kept.
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(folder.file("flipped.ply"), 0);
  ASSERT_NE(scene, nullptr) << importer.GetErrorString();
  ASSERT_EQ(scene->mNumMeshes, 1u);
  EXPECT_EQ(scene->mMeshes[0]->mNumVertices, 10788u);
  EXPECT_EQ(scene->mMeshes[0]->mNumFaces, 3596u);
  double ball = 4.0 / 3.0 * std::numbers::pi * 0.125;
  // The same ball as in the unflipped export but with a positive sign, since --flip turns the
  // faces outward. 0.125 is the radius 0.5 cubed.
  EXPECT_NEAR(signedVolume(importMeshes(folder.file("flipped.ply"))[0]), ball, 0.03 * ball);
}

// A triangle at index coordinates of a 5 x 7 x 9 grid (x from -2 to 2, y -3 to 3, z -4 to 4).
const std::vector<std::string> kIndexTriangle = {"      -2.00      -3.00      -4.00",
                                                 "       2.00       3.00       4.00",
                                                 "       0.50      -1.25       0.00"};

// Exports the index triangle through the sidecar text to output in folder.
ToolRun exportIndexTriangle(const ScratchFolder& folder, const char* sidecar, const char* output) {
  // Both input names are fixed, so a second call in one folder would overwrite the first; the
  // callers make a new folder for each case.
  toolstest::WriteBytes(folder.file("tri.msh"), toolstest::MeshFileWithAsterisks(kIndexTriangle));
  toolstest::WriteBytes(folder.file("vol.txt.json"), sidecar);
  return runExport(folder, {"tri.msh", "--sidecar", "vol.txt.json", "-o", output});
}

TEST(SidecarExportTest, MapsIndexCoordinatesToTheRealOriginSpacingAndAxisOrder) {
  struct Case {
    const char* what;
    const char* sidecar;
    std::array<std::array<float, 3>, 3> real;   // the three corners in real units
    bool mirrored;
  };
  // A file coordinate x counts from the grid's centre, so its grid step is x + (n - 1) / 2: the
  // third corner (0.5, -1.25, 0) is at steps (2.5, 1.75, 4). In the first case that gives 10 + 0.5
  // * 2.5 = 11.25, -3 + 2 * 1.75 = 0.5 and 100 + 0.25 * 4 = 101. Origin and spacing go with the
  // file coordinate, and "axes" names the real axis it runs along: with "k","i","j" the first
  // coordinate becomes z, the second x and the third y, hence (1.75, 4, 2.5).
  const Case cases[] = {
      {"three spacings and an origin",
       R"({"origin": [10, -3, 100], "spacing": [0.5, 2, 0.25], "shape": [5, 7, 9], "axes": ["i","j","k"], "units": "index"})",
       {{{10.0f, -3.0f, 100.0f}, {12.0f, 9.0f, 102.0f}, {11.25f, 0.5f, 101.0f}}}, false},
      {"a negative spacing mirrors",
       R"({"origin": [0, 0, 0], "spacing": [1, 1, -2], "shape": [5, 7, 9]})",
       {{{0.0f, 0.0f, 0.0f}, {4.0f, 6.0f, -16.0f}, {2.5f, 1.75f, -8.0f}}}, true},
      {"a swap of two axes mirrors",
       R"({"origin": [1, 2, 3], "spacing": [1, 10, 100], "shape": [5, 7, 9], "axes": ["j","i","k"]})",
       {{{2.0f, 1.0f, 3.0f}, {62.0f, 5.0f, 803.0f}, {19.5f, 3.5f, 403.0f}}}, true},
      {"a cycle of three axes does not",
       R"({"origin": [0, 0, 0], "spacing": [1, 1, 1], "shape": [5, 7, 9], "axes": ["k","i","j"]})",
       {{{0.0f, 0.0f, 0.0f}, {6.0f, 8.0f, 4.0f}, {1.75f, 4.0f, 2.5f}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    ToolRun run = exportIndexTriangle(folder, c.sidecar, "tri.ply");
    ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    // The whole output is compared, which also fixes the singular forms "1 triangle" and "1 mesh".
    EXPECT_EQ(run.standardOutput, "tri.msh: 3 vertices, 1 triangle; welded: 3 vertices, 1 triangle\n"
                                  "wrote tri.ply: 1 mesh, 1 triangle\n");
    std::vector<ReadBack> meshes = importMeshes(folder.file("tri.ply"));
    ASSERT_EQ(meshes.size(), 1u);
    ASSERT_EQ(meshes[0].triangles.size(), 1u);
    const auto& t = meshes[0].triangles[0];
    // A mirror reverses the winding so that the triangle keeps facing the same side of the surface.
    const int order[3] = {0, c.mirrored ? 2 : 1, c.mirrored ? 1 : 2};
    // Corner 0 stays first, and in a mirrored case corners 1 and 2 trade places. The floats are
    // compared exactly, which works because every expected value is a multiple of a quarter and so
    // has no rounding.
    for (int corner = 0; corner < 3; ++corner)
      EXPECT_EQ(meshes[0].vertices[t[size_t(corner)]], c.real[size_t(order[corner])]) << "corner " << corner;
  }
}

TEST(SidecarExportTest, RefusesASidecarItCannotUse) {
  struct Case {
    const char* sidecar;
    const char* reason;
  };
  // "axes" and "units" may be absent, as an accepted case above shows, but a value that is present
  // must be usable: an axis named twice or a unit of "mm" is refused.
  const Case cases[] = {
      {R"({"origin": [0, 0], "spacing": [1, 1, 1], "shape": [5, 7, 9]})", "\"origin\" is not a list of three"},
      {R"({"origin": [0, 0, 0], "spacing": [1, 0, 1], "shape": [5, 7, 9]})", "zero step"},
      {R"({"origin": [0, 0, 0], "spacing": [1, 1, 1], "shape": [5, 7.5, 9]})", "\"shape\""},
      {R"({"origin": [0, 0, 0], "spacing": [1, 1, 1], "shape": [5, 7, 9], "axes": ["i","i","k"]})", "\"axes\""},
      {R"({"origin": [0, 0, 0], "spacing": [1, 1, 1], "shape": [5, 7, 9], "units": "mm"})", "\"units\""},
      {R"({"spacing": [1, 1, 1], "shape": [5, 7, 9]})", "no \"origin\""},
      {R"({"origin": [0, 0, 0], )", "not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sidecar);
    ScratchFolder folder;
    ToolRun run = exportIndexTriangle(folder, c.sidecar, "tri.glb");
    // Unusable sidecar content exits with 1, unlike a sidecar path that does not exist, which
    // counts as a usage error and exits with 2.
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.standardError.find("vol.txt.json: "), std::string::npos) << run.standardError;
    EXPECT_NE(run.standardError.find(c.reason), std::string::npos) << run.standardError;
    EXPECT_FALSE(toolstest::FileExists(folder.file("tri.glb")));
  }
}

TEST(ExportInputTest, AsteriskNumbersAreNotNeededAndAnUnfinishedMeshIsRefusedWhole) {
  ScratchFolder folder;
  std::vector<std::string> columns = kIndexTriangle;
  // The second triangle shares no corner with the first, so six vertices must remain after
  // welding.
  columns.insert(columns.end(), {"       9.00       9.00       9.00", "       9.00       8.00       9.00",
                                 "       8.00       9.00       9.00"});
  std::string finished = toolstest::MeshFileWithAsterisks(columns);
  toolstest::WriteBytes(folder.file("big.msh"), finished);
  // Cutting just before "end coordinates" leaves the coordinate lines in place but not the line
  // that closes them, as when the writing program stopped early.
  toolstest::WriteBytes(folder.file("failed.msh"), finished.substr(0, finished.find("end coordinates")));

  ToolRun run = runExport(folder, {"big.msh", "-o", "big.glb"});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  std::vector<ReadBack> meshes = importMeshes(folder.file("big.glb"));
  ASSERT_EQ(meshes.size(), 1u);
  EXPECT_EQ(meshes[0].triangles.size(), 2u);
  EXPECT_EQ(meshes[0].vertices.size(), 6u);

  // A level without surface is left out; its colour stays the one of its place in the list.
  toolstest::WriteBytes(folder.file("empty.msh"), toolstest::MeshFileWithAsterisks({}));
  // The empty mesh does not count toward the split into files: one mesh remains, so even STL is
  // written as plain some.stl.
  for (const char* output : {"some.stl", "some.glb"}) {
    SCOPED_TRACE(output);
    run = runExport(folder, {"empty.msh", "big.msh", "-o", output});
    ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    EXPECT_NE(run.standardOutput.find("empty.msh: no triangles, left out"), std::string::npos);
    meshes = importMeshes(folder.file(output));
    ASSERT_EQ(meshes.size(), 1u);
    EXPECT_EQ(meshes[0].triangles.size(), 2u);
  }
  // When every input is empty there is nothing to export, which is an error and not an empty file.
  run = runExport(folder, {"empty.msh", "-o", "none.ply"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.standardError.find("nothing written"), std::string::npos) << run.standardError;
  EXPECT_FALSE(toolstest::FileExists(folder.file("none.ply")));

  // The good file comes first on purpose: a tool that wrote each mesh as soon as it was read would
  // leave both.glb behind.
  run = runExport(folder, {"big.msh", "failed.msh", "-o", "both.glb"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.standardError.find("failed.msh: unfinished: no \"end coordinates\""), std::string::npos)
      << run.standardError;
  EXPECT_FALSE(toolstest::FileExists(folder.file("both.glb"))) << "nothing is half exported";
}

TEST(ExportUsageTest, UsageErrorsExitWithTwoAndHelpWithZero) {
  struct Case {
    std::vector<std::string> arguments;
    int exitStatus;
    const char* says;
  };
  // None of the named files exist in the new folder, yet the complaint is about the arguments and
  // the status is 2, so a bad command line is reported ahead of a missing mesh file.
  const Case cases[] = {
      {{}, 2, "MESH is required"},
      {{"a.msh"}, 2, "--output is required"},
      {{"a.msh", "-o", "a.dae"}, 2, "none of .ply, .stl, .obj, .glb"},
      {{"a.msh", "-o", "a.glb", "--weld-tolerance", "1"}, 2, "--weld-tolerance"},
      {{"a.msh", "-o", "a.glb", "--sidecar", "missing.json"}, 2, "missing.json"},
      {{"--help"}, 0, "--no-weld"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    ScratchFolder folder;
    ToolRun run = runExport(folder, c.arguments);
    EXPECT_EQ(run.exitStatus, c.exitStatus);
    // Both streams are searched together, so the check does not depend on which one carries the
    // help or the error.
    EXPECT_NE((run.standardOutput + run.standardError).find(c.says), std::string::npos)
        << run.standardOutput << run.standardError;
  }
}

}  // namespace

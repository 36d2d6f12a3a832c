// The exporter's own writers in-process: binary PLY and STL give the mesh library's bytes for the
// same meshes (the library's PLY with its face list renamed), welded or not, several meshes in one
// file, vertices without a normal of their own, normals that cancel; every format gives the same
// bytes whatever the chunk size and the threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "export/mesh_export.h"
#include "export/scene_export.h"
#include "meshio/indexed_mesh.h"
#include "meshio/mesh_file_reader.h"
#include "tool_harness.h"

namespace {

using meshexport::FileSink;
using meshexport::NamedMesh;
using meshexport::StreamSettings;

// Keeps every file it is given in memory, in order, with the largest write each took.
class MemorySink final : public FileSink {
 public:
  struct File {
    std::string path, bytes;
    size_t largestWrite = 0;
    bool ended = false;
  };
  int begin(const std::string& path, std::string&) override {
    files.push_back({path, {}, 0, false});
    return 0;
  }
  int write(const void* bytes, size_t byteCount, std::string&) override {
    files.back().bytes.append(static_cast<const char*>(bytes), byteCount);
    files.back().largestWrite = std::max(files.back().largestWrite, byteCount);
    return 0;
  }
  int end(std::string&) override {
    files.back().ended = true;
    return 0;
  }
  std::vector<File> files;
};

// The one file the mesh library renders for the meshes in its format.
std::string libraryBytes(const std::vector<NamedMesh>& meshes, const char* formatId) {
  MemorySink sink;
  std::string failure;
  EXPECT_EQ(meshexport::RenderWithLibrary(meshes, formatId, "reference", sink, failure), 0) << failure;
  if (sink.files.size() != 1) return {};
  std::string bytes = sink.files[0].bytes;
  // The library names the PLY face list "vertex_index"; the exporter's is "vertex_indices".
  const std::string line = "\nproperty list uchar int vertex_index\n";
  size_t at = bytes.find(line);
  if (std::string(formatId) == "plyb" && at < bytes.find("\nend_header\n"))
    bytes.replace(at, line.size(), "\nproperty list uchar int vertex_indices\n");
  return bytes;
}

// The files ExportMeshes gives, each checked to be begun and ended.
std::vector<MemorySink::File> exportedFiles(const std::vector<NamedMesh>& meshes, const char* formatId,
                                            const StreamSettings& settings) {
  MemorySink sink;
  std::string failure;
  EXPECT_EQ(meshexport::ExportMeshes(meshes, formatId, "out", sink, settings, failure), 0) << failure;
  for (const MemorySink::File& file : sink.files) EXPECT_TRUE(file.ended) << file.path;
  return sink.files;
}

// Where two byte strings first differ (their common length when one is the other's start), or
// npos when they are equal: a readable verdict for files of many kilobytes.
size_t firstDifference(const std::string& a, const std::string& b) {
  if (a == b) return std::string::npos;
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  return at;
}

// The chunkings tried: one chunk a section on one thread, and chunks of a few items on several
// threads (rounds of several chunks, the last round short).
const StreamSettings kSettings[] = {{1, size_t(1) << 20}, {3, 700}, {8, 4096}};

meshio::IndexedMesh readSphere(const toolstest::ScratchFolder& folder, const char* name, bool weld, bool flip) {
  meshio::IndexedMesh mesh;
  meshio::MeshCounts counts;
  meshio::ReadOptions options;
  options.weld = weld;
  std::string failure;
  EXPECT_EQ(meshio::ReadMesh(folder.file(name), options, mesh, counts, failure), 0) << failure;
  if (flip) meshio::ReverseWinding(mesh);
  meshio::ComputeVertexNormals(mesh);
  return mesh;
}

// Zero-area triangles: a line of three vertices that touch nothing else (no normal of their own,
// so the files give them +z), and one whose corner is shared with a real triangle.
meshio::IndexedMesh degenerateMesh() {
  meshio::IndexedMesh mesh;
  mesh.positions = {0, 0, 0, 1, 0, 0, 2, 0, 0, 1, 1, 0, 1, 1, 1, -3.5f, 0.25f, 1e-3f};
  mesh.corners = {0, 1, 2, 1, 3, 4, 3, 3, 5};
  meshio::ComputeVertexNormals(mesh);
  return mesh;
}

// Normals given as they stand: a negative zero, lengths other than one, one below single
// precision's normal range, and a facet whose corners' normals add up to nothing.
meshio::IndexedMesh givenNormalsMesh() {
  meshio::IndexedMesh mesh;
  mesh.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0.5f, 0.5f, 0.5f, -1, -1, 2, 3, 3, 3};
  mesh.normals = {-0.0f, 0.0f, 1.0f, 3.0f, 4.0f, 0.0f, 1e-20f, 0.0f, 0.0f,
                  0.5f, 0.0f, 0.5f,  -0.5f, 0.0f, 0.5f, 0.0f, 0.0f, -1.0f};
  mesh.corners = {0, 1, 2, 2, 1, 0, 3, 4, 5, 0, 4, 2};
  return mesh;
}

class ExportBytesTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = new toolstest::ScratchFolder;
    ASSERT_TRUE(toolstest::MakeExampleSpheres(folder->path()));
  }
  static void TearDownTestSuite() {
    delete folder;
    folder = nullptr;
  }
  static toolstest::ScratchFolder* folder;
};

toolstest::ScratchFolder* ExportBytesTest::folder = nullptr;

TEST_F(ExportBytesTest, PlyAndStlAreTheLibrarysBytesInChunksOfAnySize) {
  const meshio::IndexedMesh welded = readSphere(*folder, "sphere-05.msh", true, false);
  const meshio::IndexedMesh unwelded = readSphere(*folder, "sphere-08.msh", false, false);
  const meshio::IndexedMesh flipped = readSphere(*folder, "sphere-08.msh", true, true);
  const meshio::IndexedMesh degenerate = degenerateMesh();
  const meshio::IndexedMesh given = givenNormalsMesh();
  ASSERT_EQ(degenerate.normals[0], 0.0f);
  struct Case {
    const char* what;
    std::vector<NamedMesh> meshes;
  };
  const Case cases[] = {
      {"a welded sphere", {{"sphere-05", &welded, 0}}},
      {"an unwelded sphere", {{"sphere-08", &unwelded, 0}}},
      {"a flipped sphere", {{"sphere-08", &flipped, 0}}},
      {"zero-area triangles", {{"line", &degenerate, 0}}},
      {"given normals", {{"given", &given, 0}}},
      {"several meshes in one file", {{"a", &welded, 0}, {"b", &degenerate, 1}, {"c", &given, 2}, {"d", &flipped, 3}}},
  };
  for (const Case& c : cases) {
    for (const char* formatId : {"plyb", "stlb"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + formatId);
      std::string reference = libraryBytes(c.meshes, formatId);
      ASSERT_GT(reference.size(), 84u);
      for (const StreamSettings& settings : kSettings) {
        SCOPED_TRACE("threads " + std::to_string(settings.threadCount) + ", chunks of " +
                     std::to_string(settings.chunkBytes) + " bytes");
        std::vector<MemorySink::File> files = exportedFiles(c.meshes, formatId, settings);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].path, "out");
        EXPECT_EQ(files[0].bytes.size(), reference.size());
        EXPECT_EQ(firstDifference(files[0].bytes, reference), std::string::npos);
      }
    }
  }
  // The chunks are bounded: no write is larger than a chunk (the header is smaller).
  for (const char* formatId : {"plyb", "stlb", "obj"}) {
    SCOPED_TRACE(formatId);
    std::vector<MemorySink::File> files = exportedFiles({{"s", &unwelded, 0}}, formatId, {3, 400});
    ASSERT_GE(files.size(), 1u);
    EXPECT_GT(files[0].bytes.size(), 100000u);
    EXPECT_LE(files[0].largestWrite, 400u);
  }
}

TEST_F(ExportBytesTest, ObjIsTheSameTextInChunksOfAnySize) {
  const meshio::IndexedMesh welded = readSphere(*folder, "sphere-05.msh", true, false);
  const meshio::IndexedMesh unwelded = readSphere(*folder, "sphere-08.msh", false, false);
  const meshio::IndexedMesh degenerate = degenerateMesh();
  std::vector<NamedMesh> meshes = {{"sphere 05", &welded, 0}, {"sphere-08", &unwelded, 1}, {"", &degenerate, 9}};
  std::vector<MemorySink::File> whole = exportedFiles(meshes, "obj", kSettings[0]);
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_EQ(whole[0].path, "out");
  EXPECT_EQ(whole[1].path, "out.mtl");
  for (const StreamSettings& settings : kSettings) {
    SCOPED_TRACE("threads " + std::to_string(settings.threadCount) + ", chunks of " +
                 std::to_string(settings.chunkBytes) + " bytes");
    std::vector<MemorySink::File> files = exportedFiles(meshes, "obj", settings);
    ASSERT_EQ(files.size(), 2u);
    for (size_t f = 0; f < 2; ++f) EXPECT_EQ(firstDifference(files[f].bytes, whole[f].bytes), std::string::npos);
  }
  // The zero-area mesh alone, line by line: its vertices without a normal get +z, the indices
  // count from 1, names lose their blanks and an empty one becomes "mesh".
  std::vector<MemorySink::File> line = exportedFiles({{"", &degenerate, 9}}, "obj", kSettings[1]);
  ASSERT_EQ(line.size(), 2u);
  const meshio::IndexedMesh& d = degenerate;
  auto number = [](float value) {
    char digits[32];
    return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  };
  std::string expected = "# isomesh-export\nmtllib out.mtl\n"
                         "v 0 0 0\nv 1 0 0\nv 2 0 0\nv 1 1 0\nv 1 1 1\nv -3.5 0.25 0.001\n";
  for (size_t v = 0; v < 6; ++v) {
    bool own = v == 1 || v == 3 || v == 4;
    expected += "vn " + (own ? number(d.normals[v * 3]) + " " + number(d.normals[v * 3 + 1]) + " " +
                                   number(d.normals[v * 3 + 2])
                             : std::string("0 0 1")) +
                "\n";
  }
  expected += "g mesh\nusemtl mesh\nf 1//1 2//2 3//3\nf 2//2 4//4 5//5\nf 4//4 4//4 6//6\n";
  EXPECT_EQ(line[0].bytes, expected);
  EXPECT_EQ(line[1].bytes, "# isomesh-export\nnewmtl mesh\nKd 0.25 0.55 0.85\nillum 1\n");
}

}  // namespace

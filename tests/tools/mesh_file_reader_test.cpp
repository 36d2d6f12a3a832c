// The mesh-file reader and welding: what a file says, what is refused, and the surface welding
// makes of a real conversion's meshes.
#include "meshio/mesh_file_reader.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "meshio/indexed_mesh.h"
#include "tool_harness.h"

namespace {

using meshio::ParseMeshFile;
using meshio::TriangleSoup;

constexpr char kHeader[] = "MESH    dimension = 3 ElemType Triangular Nnode = 3\r\nCoordinates\r\n";

int parse(const std::string& bytes, TriangleSoup& soup, std::string& failure) {
  return ParseMeshFile(bytes.data(), bytes.size(), soup, failure);
}

TEST(MeshFileReaderTest, TakesTheCoordinatesInFileOrderWhateverTheNumbersShow) {
  std::string file = toolstest::MeshFileWithAsterisks({"       1.50      -2.25     100.00",
                                                       "       0.13       0.00      -0.01",
                                                       "    -123.45 1234567.13      12.50",
                                                       "       9.99       8.88       7.77"});
  TriangleSoup soup;
  std::string failure;
  ASSERT_EQ(parse(file, soup, failure), 0) << failure;
  EXPECT_EQ(soup.vertexCount, 4);
  EXPECT_EQ(soup.triangleCount, 1);   // the fourth vertex joins no triangle
  std::vector<int32_t> expected = {150, -225, 10000, 13, 0, -1, -12345, 123456713, 1250, 999, 888, 777};
  EXPECT_EQ(soup.hundredths, expected);
}

TEST(MeshFileReaderTest, ReadsAnEmptyLevel) {
  TriangleSoup soup;
  std::string failure;
  ASSERT_EQ(parse(toolstest::MeshFileWithAsterisks({}), soup, failure), 0) << failure;
  EXPECT_EQ(soup.vertexCount, 0);
  EXPECT_EQ(soup.triangleCount, 0);
}

TEST(MeshFileReaderTest, RefusesUnfinishedAndMalformedFilesWithAReason) {
  std::string good = toolstest::MeshFileWithAsterisks({"       0.00       0.00       0.00",
                                                       "       1.00       0.00       0.00",
                                                       "       0.00       1.00       0.00"});
  std::string coordinatesOnly = good.substr(0, good.find("end coordinates"));
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"a failed run: no end of coordinates", coordinatesOnly, "unfinished: no \"end coordinates\" after 3"},
      {"cut inside a vertex record", coordinatesOnly.substr(0, coordinatesOnly.size() - 10), "unfinished"},
      {"no elements section", good.substr(0, good.find("Elements")), "unfinished: the elements section"},
      {"a triangle record short", good.substr(0, good.find("end elements") - 5) + "end elements\r\n",
       "unfinished: the elements section"},
      {"no end of elements", good.substr(0, good.find("end elements")), "unfinished: the elements section"},
      {"a coordinate of asterisks", std::string(kHeader) + "     1 **********       0.00       0.00\r\n",
       "line 3: a coordinate is not a number with two decimals (asterisks"},
      {"a vertex record of other columns", std::string(kHeader) + "     1 0.00 0.00 0.00\r\n     2       0.00       0.00       0.00\r\n",
       "line 3: not a vertex record"},
      {"a coordinate with one decimal", std::string(kHeader) + "     1        1.5       0.00       0.00\r\n",
       "line 3: a coordinate is not a number"},
      {"LF line ends", "MESH    dimension = 3 ElemType Triangular Nnode = 3\nCoordinates\n", "not a mesh file"},
      {"another format", "$MeshFormat\r\n2.2 0 8\r\n", "not a mesh file"},
      {"an empty file", "", "not a mesh file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TriangleSoup soup;
    std::string failure;
    EXPECT_EQ(parse(c.bytes, soup, failure), 1);
    EXPECT_NE(failure.find(c.reason), std::string::npos) << failure;
    EXPECT_EQ(soup.vertexCount, 0);
  }
}

TEST(MeshFileReaderTest, NamesTheFileThatCannotBeRead) {
  TriangleSoup soup;
  std::string failure;
  EXPECT_EQ(meshio::ReadMeshFile("/nonexistent/level.msh", soup, failure), 1);
  EXPECT_NE(failure.find("/nonexistent/level.msh: cannot be opened"), std::string::npos) << failure;
}

// Every directed edge must meet its reverse exactly once: a closed surface, consistently wound.
void expectClosedAndConsistent(const meshio::IndexedMesh& mesh) {
  std::map<std::pair<uint32_t, uint32_t>, int> directedEdges;
  for (size_t t = 0; t < mesh.corners.size(); t += 3)
    for (int side = 0; side < 3; ++side)
      ++directedEdges[{mesh.corners[t + size_t(side)], mesh.corners[t + size_t((side + 1) % 3)]}];
  int64_t unmatched = 0, repeated = 0;
  for (const auto& [edge, count] : directedEdges) {
    if (count > 1) ++repeated;
    auto reverse = directedEdges.find({edge.second, edge.first});
    if (reverse == directedEdges.end() || reverse->second != count) ++unmatched;
  }
  EXPECT_EQ(unmatched, 0);
  EXPECT_EQ(repeated, 0);
  int64_t vertices = int64_t(mesh.positions.size() / 3), faces = int64_t(mesh.corners.size() / 3);
  EXPECT_EQ(vertices - int64_t(directedEdges.size() / 2) + faces, 2) << "Euler characteristic of a sphere";
}

TEST(WeldTest, TheExampleSpheresBecomeClosedSurfacesWithSharedVertices) {
  toolstest::ScratchFolder folder;
  ASSERT_TRUE(toolstest::MakeExampleSpheres(folder.path()));
  for (const char* name : {"sphere-05.msh", "sphere-08.msh"}) {
    SCOPED_TRACE(name);
    TriangleSoup soup;
    std::string failure;
    ASSERT_EQ(meshio::ReadMeshFile(folder.file(name), soup, failure), 0) << failure;
    meshio::IndexedMesh mesh;
    meshio::WeldSoup(soup, mesh);
    EXPECT_EQ(int64_t(mesh.corners.size() / 3) + mesh.droppedTriangles, soup.triangleCount);
    EXPECT_LT(mesh.positions.size() / 3, size_t(soup.vertexCount) / 4) << "a vertex is shared by about six triangles";
    expectClosedAndConsistent(mesh);
  }
}

TEST(WeldTest, ReversingTheWindingKeepsTheSurfaceAndTurnsItsNormals) {
  std::string file = toolstest::MeshFileWithAsterisks({"       0.00       0.00       0.00",
                                                       "       1.00       0.00       0.00",
                                                       "       0.00       1.00       0.00"});
  TriangleSoup soup;
  std::string failure;
  ASSERT_EQ(parse(file, soup, failure), 0) << failure;
  meshio::IndexedMesh mesh;
  meshio::WeldSoup(soup, mesh);
  meshio::ComputeVertexNormals(mesh);
  EXPECT_EQ(mesh.normals[2], 1.0f) << "counter-clockwise seen from +z faces +z";
  meshio::ReverseWinding(mesh);
  meshio::ComputeVertexNormals(mesh);
  EXPECT_EQ(mesh.normals[2], -1.0f);
  EXPECT_EQ(mesh.corners, (std::vector<uint32_t>{0, 2, 1}));
}

}  // namespace

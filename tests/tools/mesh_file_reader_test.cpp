// The mesh-file reader and welding: what a file says, what is refused (the same first fault
// whatever the blocks and threads), inputs that are no file, and the surface welding makes of a
// real conversion's meshes, the same as a plain sequential weld on any number of threads.
#include "meshio/mesh_file_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <tuple>
#include <utility>

#include "meshio/indexed_mesh.h"
#include "tool_harness.h"

namespace {

using meshio::IndexedMesh;
using meshio::MeshCounts;
using meshio::ParseMesh;
using meshio::ReadOptions;

constexpr char kHeader[] = "MESH    dimension = 3 ElemType Triangular Nnode = 3\r\nCoordinates\r\n";

// The block and thread layouts every reading is tried in: one record a block crosses a block
// edge at every record, and more threads than blocks leaves some idle.
const ReadOptions kLayouts[] = {{true, 1, 0}, {true, 1, 1}, {true, 4, 1}, {true, 3, 2}, {true, 8, 7}};

// The entries of kLayouts all have weld set, so a test that wants the unwelded reading passes
// through here. Only the copy changes; the thread count and block size stay those of the base.
ReadOptions layout(const ReadOptions& base, bool weld) {
  ReadOptions options = base;
  options.weld = weld;
  return options;
}

// The size is passed along with the pointer, so the end of the string is the end of the file, even
// for an empty one. The tests below expect 0 for an accepted file and 1 for a refused one, with
// the reason in failure.
int parse(const std::string& bytes, const ReadOptions& options, IndexedMesh& mesh, MeshCounts& counts,
          std::string& failure) {
  return ParseMesh(bytes.data(), bytes.size(), options, mesh, counts, failure);
}

// The vertex record columns of (x, y, z) in hundredths.
std::string columns(int32_t x, int32_t y, int32_t z) {
  // A separating space and a right-aligned field of ten make 11 characters: -225 becomes seven
  // characters of padding in all and then "-2.25" would be too wide, so it is six spaces and
  // "-2.25". The width holds from -999999.99 to 9999999.99; a longer number would shift the
  // columns after it.
  auto field = [](int32_t h) {
    char part[16];
    std::snprintf(part, sizeof part, " %10.2f", double(h) / 100.0);
    return std::string(part);
  };
  return field(x) + field(y) + field(z);
}

// What the mesh file says, read record by record and welded by first occurrence with an ordered
// map: the plain reading that the block reader must give on any layout.
IndexedMesh sequentialWeld(const std::string& file) {
  // The file must begin with exactly kHeader and hold an "end coordinates" line. Without that line
  // the offset runs past the end and compare throws, so this is only for files known to be good.
  IndexedMesh mesh;
  std::vector<std::tuple<int32_t, int32_t, int32_t>> vertices;
  // A vertex record is 41 bytes: six for the number, three columns of 11, and CRLF. The records
  // therefore start at 66, 107, 148 and so on, and the loop stops at the one that holds the end
  // line instead.
  for (size_t at = sizeof kHeader - 1; file.compare(at, 15, "end coordinates") != 0; at += 41) {
    int32_t h[3];
    // The 7 skips the number and the first separating space. Rounding after the multiplication
    // matters because 0.13 has no exact binary form; truncation could turn a product just below a
    // whole number into the hundredth beneath it.
    for (int q = 0; q < 3; ++q) h[q] = int32_t(std::llround(std::stod(file.substr(at + 7 + size_t(q) * 11, 10)) * 100.0));
    vertices.emplace_back(h[0], h[1], h[2]);
  }
  std::map<std::tuple<int32_t, int32_t, int32_t>, uint32_t> numbers;
  std::vector<uint32_t> corners;
  // Vertices left over after the last whole triangle are ignored, so they get neither a number nor
  // a position: with four records, 4 / 3 * 3 = 3 are used.
  for (size_t v = 0; v < vertices.size() / 3 * 3; ++v) {
    // The map's size before insertion is the next free number, so a vertex seen first gets 0, 1, 2
    // and so on, and a repeated one keeps the number it had. Positions are appended in the same
    // order, which puts vertex n at positions[3n].
    auto [entry, added] = numbers.emplace(vertices[v], uint32_t(numbers.size()));
    if (added) {
      auto [x, y, z] = vertices[v];
      for (int32_t h : {x, y, z}) mesh.positions.push_back(meshio::HundredthsToFloat(h));
    }
    corners.push_back(entry->second);
  }
  for (size_t t = 0; t < corners.size(); t += 3) {
    uint32_t a = corners[t], b = corners[t + 1], c = corners[t + 2];
    // Two equal corners after welding mean a triangle without area. It is counted and left out,
    // but its vertices have already been numbered and keep their positions.
    if (a == b || b == c || c == a)
      ++mesh.droppedTriangles;
    else
      mesh.corners.insert(mesh.corners.end(), {a, b, c});
  }
  return mesh;
}

// The comparison is exact and in order, so vertex numbering and triangle order must agree too, not
// just the shape. Normals are left out, as sequentialWeld computes none.
void expectSameMesh(const IndexedMesh& actual, const IndexedMesh& expected) {
  EXPECT_EQ(actual.positions, expected.positions);
  EXPECT_EQ(actual.corners, expected.corners);
  EXPECT_EQ(actual.droppedTriangles, expected.droppedTriangles);
}

TEST(MeshFileReaderTest, TakesTheCoordinatesInFileOrderWhateverTheNumbersShow) {
  std::string file = toolstest::MeshFileWithAsterisks({"       1.50      -2.25     100.00",
                                                       "       0.13       0.00      -0.01",
                                                       "    -123.45 1234567.13      12.50",
                                                       "       9.99       8.88       7.77"});
  for (const ReadOptions& base : kLayouts) {
    IndexedMesh mesh;
    MeshCounts counts;
    std::string failure;
    ASSERT_EQ(parse(file, layout(base, false), mesh, counts, failure), 0) << failure;
    EXPECT_EQ(counts.vertexCount, 4);
    EXPECT_EQ(counts.triangleCount, 1);   // the fourth vertex joins no triangle
    std::vector<float> expected;
    // The expected values go through the same conversion as the reader's, since 123456713
    // hundredths is beyond what a float holds exactly. There are nine of them: the fourth vertex
    // is counted in vertexCount but leaves no position.
    for (int32_t h : {150, -225, 10000, 13, 0, -1, -12345, 123456713, 1250}) expected.push_back(meshio::HundredthsToFloat(h));
    EXPECT_EQ(mesh.positions, expected);
    EXPECT_EQ(mesh.corners, (std::vector<uint32_t>{0, 1, 2}));
  }
}

TEST(MeshFileReaderTest, ReadsAnEmptyLevelAndAFileWithBytesAfterItsEnd) {
  std::string triangle = toolstest::MeshFileWithAsterisks({"       0.00       0.00       0.00",
                                                           "       1.00       0.00       0.00",
                                                           "       0.00       1.00       0.00"});
  const std::pair<std::string, int64_t> cases[] = {{toolstest::MeshFileWithAsterisks({}), 0},
                                                   {triangle + "\x1a", 3},
                                                   {triangle + std::string(1000, 'x'), 3}};
  for (const auto& [bytes, vertexCount] : cases) {
    for (const ReadOptions& base : kLayouts) {
      IndexedMesh mesh;
      MeshCounts counts;
      std::string failure;
      ASSERT_EQ(parse(bytes, base, mesh, counts, failure), 0) << failure;
      EXPECT_EQ(counts.vertexCount, vertexCount);
      EXPECT_EQ(mesh.corners.size(), size_t(vertexCount));
    }
  }
}

TEST(MeshFileReaderTest, RefusesUnfinishedAndMalformedFilesWithTheFirstFault) {
  std::string good = toolstest::MeshFileWithAsterisks({"       0.00       0.00       0.00",
                                                       "       1.00       0.00       0.00",
                                                       "       0.00       1.00       0.00"});
  std::string coordinatesOnly = good.substr(0, good.find("end coordinates"));
  // A well-formed filler record. The cases repeat it with the same number 1, which does not count
  // as a fault.
  std::string record = "     1       0.00       0.00       0.00\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    // Only a part of the expected message, looked for anywhere in the failure text.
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
      {"the first of two faults decides", std::string(kHeader) + record + record + "     3        1.5       0.00       0.00\r\n" +
       record + "     5 0.00\r\n", "line 5: a coordinate is not a number"},
      {"a fault after the size's end record", good.substr(0, good.find("end coordinates")) + record + "x" +
       good.substr(good.find("end coordinates")), "line 7: not a vertex record"},
      {"a fault in a file of a complete one's size", good.substr(0, good.find("      1.00")) + "**********" +
       good.substr(good.find("      1.00") + 10), "line 4: a coordinate is not a number"},
      {"LF line ends", "MESH    dimension = 3 ElemType Triangular Nnode = 3\nCoordinates\n", "not a mesh file"},
      {"another format", "$MeshFormat\r\n2.2 0 8\r\n", "not a mesh file"},
      {"an empty file", "", "not a mesh file"},
  };
  for (const Case& c : cases) {
    for (const ReadOptions& base : kLayouts) {
      for (bool weld : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << base.threadCount << " threads, blocks of "
                                      << base.blockRecords << (weld ? ", welded" : ", unwelded"));
      IndexedMesh mesh;
      MeshCounts counts;
      std::string failure;
      EXPECT_EQ(parse(c.bytes, layout(base, weld), mesh, counts, failure), 1);
      EXPECT_NE(failure.find(c.reason), std::string::npos) << failure;
      // The count must be zero even where good records come before the fault.
      EXPECT_EQ(counts.vertexCount, 0);
      EXPECT_TRUE(mesh.positions.empty()) << "a refused file leaves no partial mesh";
      }
    }
  }
}

// Names that are no mesh file on disk are refused at once with what they are: never a wait on a
// pipe that no one writes, never an attempt to take a folder's size as a file's.
TEST(MeshFileReaderTest, RefusesWhatIsNoRegularFileWithoutWaiting) {
  toolstest::ScratchFolder folder;
  // Opening a pipe for reading normally blocks until someone opens it for writing, so a reader
  // that did so would hang this test rather than fail it.
  ASSERT_EQ(::mkfifo(folder.file("pipe.msh").c_str(), 0600), 0);
  const std::pair<std::string, const char*> cases[] = {
      {"/nonexistent/level.msh", "/nonexistent/level.msh: cannot be opened: No such file or directory"},
      {folder.path(), ": is a folder, not a mesh file"},
      {folder.file("pipe.msh"), "pipe.msh: is not a regular file (a pipe, a device or a socket)"},
      {"/dev/zero", "/dev/zero: is not a regular file"},
  };
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path);
    IndexedMesh mesh;
    MeshCounts counts;
    std::string failure;
    EXPECT_EQ(meshio::ReadMesh(path, ReadOptions{}, mesh, counts, failure), 1);
    EXPECT_NE(failure.find(reason), std::string::npos) << failure;
  }
}

// A file whose vertices are all distinct fills the first welding table, which then starts again
// larger; the result is the plain weld's all the same.
TEST(MeshFileReaderTest, WeldsAMeshOfDistinctVerticesAsThePlainWeldDoes) {
  std::vector<std::string> records;
  // The pair v % 97 and v / 97 differs for every v, so x and y alone keep the 30000 vertices
  // distinct. For v = 98 the record is x = -3900, y = 7, z = -98 in hundredths.
  for (int32_t v = 0; v < 30000; ++v) records.push_back(columns(v % 97 * 100 - 4000, v / 97 * 7, v % 5 == 0 ? 0 : -v));
  records.push_back(records[5]);   // then a few shared ones, and one triangle that collapses
  records.push_back(records[6]);
  records.push_back(records[6]);
  std::string file = toolstest::MeshFileWithAsterisks(records);
  IndexedMesh expected = sequentialWeld(file);
  // The 30003 records make 10001 triangles, and the last has the corners 5, 6, 6. This checks that
  // the input really contains the collapse before the reader is compared.
  ASSERT_EQ(expected.droppedTriangles, 1);
  // Blocks of 1000 records do not divide by three, so triangles straddle block edges: the first
  // block ends after 333 triangles and one more vertex.
  for (const ReadOptions& base : {ReadOptions{true, 1, 0}, ReadOptions{true, 6, 1000}}) {
    IndexedMesh mesh;
    MeshCounts counts;
    std::string failure;
    ASSERT_EQ(parse(file, base, mesh, counts, failure), 0) << failure;
    expectSameMesh(mesh, expected);
    // The normals too are the one thread's on any number of threads.
    meshio::ComputeVertexNormals(mesh, 1);
    std::vector<float> normals = mesh.normals;
    meshio::ComputeVertexNormals(mesh, 6);
    EXPECT_EQ(mesh.normals, normals);
  }
}

// Every directed edge must meet its reverse exactly once: a closed surface, consistently wound.
void expectClosedAndConsistent(const meshio::IndexedMesh& mesh) {
  // The key is the start and end vertex of a side, in winding order. It works only on welded
  // corners; without shared numbers no edge would find its reverse.
  std::map<std::pair<uint32_t, uint32_t>, int> directedEdges;
  for (size_t t = 0; t < mesh.corners.size(); t += 3)
    for (int side = 0; side < 3; ++side)
      ++directedEdges[{mesh.corners[t + size_t(side)], mesh.corners[t + size_t((side + 1) % 3)]}];
  int64_t unmatched = 0, repeated = 0;
  for (const auto& [edge, count] : directedEdges) {
    if (count > 1) ++repeated;
    auto reverse = directedEdges.find({edge.second, edge.first});
    // Equal counts alone would let an edge used twice each way pass, which is why repeated edges
    // are counted separately.
    if (reverse == directedEdges.end() || reverse->second != count) ++unmatched;
  }
  EXPECT_EQ(unmatched, 0);
  EXPECT_EQ(repeated, 0);
  int64_t vertices = int64_t(mesh.positions.size() / 3), faces = int64_t(mesh.corners.size() / 3);
  // Each edge is in the map once per direction, hence the half: a tetrahedron has 12 entries and
  // gives 4 - 6 + 4 = 2. Two separate spheres would give 4, and a position no kept triangle uses
  // would also raise the sum.
  EXPECT_EQ(vertices - int64_t(directedEdges.size() / 2) + faces, 2) << "Euler characteristic of a sphere";
}

TEST(WeldTest, TheExampleSpheresBecomeClosedSurfacesWithSharedVertices) {
  toolstest::ScratchFolder folder;
  ASSERT_TRUE(toolstest::MakeExampleSpheres(folder.path()));
  for (const char* name : {"sphere-05.msh", "sphere-08.msh"}) {
    SCOPED_TRACE(name);
    IndexedMesh mesh;
    MeshCounts counts;
    std::string failure;
    ASSERT_EQ(meshio::ReadMesh(folder.file(name), ReadOptions{}, mesh, counts, failure), 0) << failure;
    EXPECT_EQ(int64_t(mesh.corners.size() / 3) + mesh.droppedTriangles, counts.triangleCount);
    // The file has three vertex records per triangle, while a closed surface has about half as
    // many vertices as triangles, so welding should leave about a sixth of the records. A quarter
    // leaves room for small meshes.
    EXPECT_LT(mesh.positions.size() / 3, size_t(counts.vertexCount) / 4) << "a vertex is shared by about six triangles";
    expectClosedAndConsistent(mesh);
    expectSameMesh(mesh, sequentialWeld(toolstest::ReadBytes(folder.file(name))));
    for (const ReadOptions& base : kLayouts) {
      if (base.blockRecords == 1) continue;   // one record a block is tried on the small files
      SCOPED_TRACE(testing::Message() << base.threadCount << " threads, blocks of " << base.blockRecords);
      IndexedMesh again;
      ASSERT_EQ(meshio::ReadMesh(folder.file(name), base, again, counts, failure), 0) << failure;
      expectSameMesh(again, mesh);
    }
  }
}

TEST(WeldTest, ReversingTheWindingKeepsTheSurfaceAndTurnsItsNormals) {
  std::string file = toolstest::MeshFileWithAsterisks({"       0.00       0.00       0.00",
                                                       "       1.00       0.00       0.00",
                                                       "       0.00       1.00       0.00"});
  IndexedMesh mesh;
  MeshCounts counts;
  std::string failure;
  ASSERT_EQ(parse(file, ReadOptions{}, mesh, counts, failure), 0) << failure;
  meshio::ComputeVertexNormals(mesh);
  // Index 2 is the z of the first vertex's normal. The edges (1,0,0) and (0,1,0) have the cross
  // product (0,0,1).
  EXPECT_EQ(mesh.normals[2], 1.0f) << "counter-clockwise seen from +z faces +z";
  meshio::ReverseWinding(mesh);
  // The normals have to be computed again from the new corner order, 0, 2, 1, whose cross product
  // is (0,0,-1). The first corner stays in place and the other two change places.
  meshio::ComputeVertexNormals(mesh);
  EXPECT_EQ(mesh.normals[2], -1.0f);
  EXPECT_EQ(mesh.corners, (std::vector<uint32_t>{0, 2, 1}));
}

}  // namespace

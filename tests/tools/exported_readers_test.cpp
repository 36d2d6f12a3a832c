// What isomesh-export writes, opened by readers that share no code with it: VTK's (those of
// ParaView), Open3D's and meshio's, through Debian's Python packages, and the Khronos glTF
// validator through npm. Each must see the triangle count that the export reports and the
// mesh's bounds in real units; glTF with the root node's turn to y-up applied.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "tool_harness.h"

namespace {

using toolstest::RunTool;
using toolstest::ScratchFolder;
using toolstest::ToolRun;

// The spheres of radius 0.5 and 0.8 mapped through this sidecar: real = origin + spacing *
// (x + (n - 1) / 2), so their bounds differ on every axis.
constexpr char kSidecar[] =
    R"({"origin": [10, -3, 100], "spacing": [0.5, 2, 0.25], "shape": [5, 7, 9], "units": "index"})";

using Bounds = std::array<double, 6>;   // x, y, z low, then x, y, z high

Bounds realBounds(double radius) {
  return {10 + 0.5 * (2 - radius), -3 + 2 * (3 - radius), 100 + 0.25 * (4 - radius),
          10 + 0.5 * (2 + radius), -3 + 2 * (3 + radius), 100 + 0.25 * (4 + radius)};
}

Bounds joined(const Bounds& a, const Bounds& b) {
  Bounds both;
  for (int q = 0; q < 3; ++q) {
    both[size_t(q)] = std::min(a[size_t(q)], b[size_t(q)]);
    both[size_t(q) + 3] = std::max(a[size_t(q) + 3], b[size_t(q) + 3]);
  }
  return both;
}

// glTF viewers show the file's y as up: (x, y, z) becomes (x, z, -y).
Bounds turnedToYUp(const Bounds& b) { return {b[0], b[2], -b[4], b[3], b[5], -b[1]}; }

// The triangle count of "wrote NAME: M mesh(es), T triangles".
long long reportedTriangles(const std::string& output, const std::string& name) {
  size_t start = output.find("wrote " + name + ": ");
  if (start == std::string::npos) return -1;
  size_t comma = output.find(", ", start);
  long long triangles = -1;
  if (comma == std::string::npos || std::sscanf(output.c_str() + comma + 2, "%lld", &triangles) != 1) return -1;
  return triangles;
}

// A reader run that cannot happen here: skipped on a developer's machine, a failure in CI, which
// installs every reader.
void missingReader(const std::string& what) {
  if (std::getenv("CI") != nullptr) FAIL() << what << " (CI installs it: see .ci/run)";
  GTEST_SKIP() << what;
}

class ExportedReadersTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(toolstest::MakeExampleSpheres(folder.path()));
    toolstest::WriteBytes(folder.file("spheres.json"), kSidecar);
  }
  ScratchFolder folder;
};

TEST_F(ExportedReadersTest, EveryFormatOpensInEachReaderWithTheReportedTrianglesAndBounds) {
  struct File {
    const char* name;
    bool bothSpheres;   // else the 0.5 sphere alone
  };
  struct Case {
    const char* output;
    std::vector<File> files;
  };
  const Case cases[] = {{"s.ply", {{"s-sphere-05.ply", false}, {"s-sphere-08.ply", true}}},
                        {"s.stl", {{"s-sphere-05.stl", false}, {"s-sphere-08.stl", true}}},
                        {"s.obj", {{"s.obj", true}}},
                        {"s.glb", {{"s.glb", true}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    ToolRun run = RunTool(ISOMESH_EXPORT_BINARY,
                          {"sphere-05.msh", "sphere-08.msh", "--sidecar", "spheres.json", "-o", c.output},
                          folder.path());
    ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    for (const File& file : c.files) {
      SCOPED_TRACE(file.name);
      long long triangles = reportedTriangles(run.standardOutput, file.name);
      ASSERT_GT(triangles, 0) << run.standardOutput;
      bool glb = std::string(file.name).ends_with(".glb");
      Bounds expected = file.bothSpheres ? joined(realBounds(0.5), realBounds(0.8)) : realBounds(0.5);
      if (std::string(file.name).find("sphere-08") != std::string::npos) expected = realBounds(0.8);

      ToolRun readers = RunTool(ISOMESH_READER_PYTHON,
                                {ISOMESH_SOURCE_DIR "/tests/tools/readers/open_exports.py", file.name}, folder.path());
      if (readers.exitStatus == 77) return missingReader(readers.standardOutput);
      ASSERT_EQ(readers.exitStatus, 0) << readers.standardOutput << readers.standardError;
      std::map<std::string, std::string> lines;
      std::istringstream output(readers.standardOutput);
      for (std::string line; std::getline(output, line);) {
        std::string reader = line.substr(0, line.find(' '));
        if (reader == "vtk" || reader == "open3d" || reader == "meshio") lines[reader] = line;
      }
      std::vector<std::string> names = {"vtk", "open3d"};
      if (!glb) names.push_back("meshio");
      for (const std::string& reader : names) {
        SCOPED_TRACE(reader);
        ASSERT_EQ(lines.count(reader), 1u) << readers.standardOutput;
        std::istringstream fields(lines[reader].substr(reader.size()));
        long long seen = -1;
        Bounds bounds{};
        fields >> seen;
        for (double& value : bounds) fields >> value;
        ASSERT_FALSE(fields.fail()) << lines[reader];
        EXPECT_EQ(seen, triangles);
        // Open3D's glTF reader takes the vertices without the nodes' transforms; VTK's applies them.
        Bounds seenAs = glb && reader != "open3d" ? turnedToYUp(expected) : expected;
        for (size_t q = 0; q < 6; ++q) EXPECT_NEAR(bounds[q], seenAs[q], 1e-4) << "bound " << q;
      }
      if (!glb) continue;
      ToolRun validator = RunTool(ISOMESH_NODE_BINARY,
                                  {ISOMESH_SOURCE_DIR "/tests/tools/readers/validate_gltf.js", file.name}, folder.path());
      if (validator.exitStatus == 77) return missingReader(validator.standardOutput);
      ASSERT_EQ(validator.exitStatus, 0) << validator.standardOutput << validator.standardError;
      EXPECT_EQ(validator.standardOutput.substr(0, validator.standardOutput.find('\n')),
                "errors 0 warnings 0 triangles " + std::to_string(triangles))
          << validator.standardOutput;
    }
  }
}

}  // namespace

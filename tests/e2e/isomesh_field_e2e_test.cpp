// The field generator's executable feeding the real program: its usage failures, and a sphere
// whose meshes lie on the spheres of their levels.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace {

const std::string kGenerator = std::string(ISOMESH_BINARY_DIR) + "/isomesh-field";

int runGenerator(const std::string& arguments, const std::string& output = "/dev/null") {
  std::string command = "'" + kGenerator + "' " + arguments + " >'" + output + "' 2>/dev/null";
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The vertices of a mesh file: x, y and z of each record between "Coordinates" and its end.
std::vector<std::vector<double>> meshVertices(const std::string& mesh) {
  std::vector<std::vector<double>> vertices;
  size_t start = mesh.find("Coordinates\r\n");
  size_t end = mesh.find("end coordinates\r\n");
  if (start == std::string::npos || end == std::string::npos) return vertices;
  std::istringstream records(mesh.substr(start + 13, end - start - 13));
  long number;
  double x, y, z;
  while (records >> number >> x >> y >> z) vertices.push_back({x, y, z});
  return vertices;
}

TEST(FieldGeneratorRunTest, BadArgumentsShowTheUsageAndExitWithTwo) {
  ScratchDir dir;
  for (const char* arguments : {"", "cube 10", "sphere 1", "sphere 10 0", "sphere 10 x"}) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(runGenerator(arguments), 2);
  }
  EXPECT_FALSE(dir.exists("Velmoran.txt"));
}

TEST(FieldGeneratorRunTest, HelpShowsTheUsageOnStandardOutputAndExitsWithZero) {
  ScratchDir dir;
  for (const char* arguments : {"--help", "sphere 10 --help", "-h"}) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(runGenerator(arguments, dir.file("usage")), 0);
    EXPECT_EQ(dir.read("usage").rfind("usage: isomesh-field", 0), 0u);
  }
  EXPECT_FALSE(dir.exists("Velmoran.txt"));
}

// On a cube the levels' spheres; off it the same spheres in the box scaled to [-1, 1] on every
// axis, from half-extents read back from the field file.
TEST(FieldGeneratorRunTest, GeneratedSphereGivesMeshesOnItsLevelSpheres) {
  struct Case {
    const char* grid;
    // Half the largest spacing in scaled units (the error along a cut edge stays well below it),
    // off the cube with the records' two decimals in scaled units beside it.
    double tolerance;
  };
  for (const Case& c : {Case{"21", 0.1 / 2}, Case{"61x31x41", 2.0 / 30 / 2 + 0.005 * (1 + 2 + 1.5)}}) {
    SCOPED_TRACE(c.grid);
    ScratchDir dir;
    ASSERT_EQ(std::system("mkdir sub"), 0);
    ASSERT_EQ(runGenerator(std::string("sphere ") + c.grid + " 2 sub/ball.txt"), 0);
    EXPECT_EQ(dir.read("sub/Velmoran.txt"), "2\r\n0.3000000 sphere-1.msh\r\n0.8000000 sphere-2.msh\r\n");
    std::istringstream header(dir.read("sub/ball.txt"));
    long points;
    double extents[3];
    header >> points >> extents[0] >> extents[1] >> extents[2];
    dir.write("sub/matcon.dat", ReadWholeFile(std::string(ISOMESH_SOURCE_DIR) + "/data/matcon.dat"));
    RunResult result = RunProgram(ISOMESH_BINARY, dir.file("sub"), "ball.txt\n");
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;

    for (auto [name, level] : {std::pair{"sub/sphere-1.msh", 0.3}, std::pair{"sub/sphere-2.msh", 0.8}}) {
      SCOPED_TRACE(name);
      std::vector<std::vector<double>> vertices = meshVertices(dir.read(name));
      ASSERT_GT(vertices.size(), 100u);
      EXPECT_EQ(vertices.size() % 3, 0u);
      for (const std::vector<double>& v : vertices) {
        const double x = v[0] / extents[0], y = v[1] / extents[1], z = v[2] / extents[2];
        ASSERT_NEAR(std::sqrt(x * x + y * y + z * z), level, c.tolerance)
            << v[0] << " " << v[1] << " " << v[2];
      }
    }
  }
}

}  // namespace

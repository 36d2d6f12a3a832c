// The viewer's rasteriser in bands on several threads: the same pixels on any thread count, work
// that follows the samples a triangle covers rather than its bounding box, and memory that
// follows the picture rather than its samples. Time and memory are bounded by the limits the
// runs are given, never asserted.
#include "view/raster.h"

#include <gtest/gtest.h>

#include "meshio/mesh_file_reader.h"
#include "tool_harness.h"

namespace {

using meshio::IndexedMesh;

IndexedMesh readSphere(const toolstest::ScratchFolder& folder, const char* name) {
  IndexedMesh mesh;
  meshio::MeshCounts counts;
  std::string failure;
  EXPECT_EQ(meshio::ReadMesh(folder.file(name), meshio::ReadOptions{}, mesh, counts, failure), 0) << failure;
  meshio::ComputeVertexNormals(mesh);
  return mesh;
}

TEST(RasterTest, EveryThreadCountGivesTheSamePixels) {
  toolstest::ScratchFolder folder;
  ASSERT_TRUE(toolstest::MakeExampleSpheres(folder.path()));
  IndexedMesh inner = readSphere(folder, "sphere-05.msh"), outer = readSphere(folder, "sphere-08.msh");
  std::vector<meshview::ViewMesh> views = {{&inner, meshio::LevelColour(0)}, {&outer, meshio::LevelColour(1)}};
  struct Setting {
    int width, height;
    double azimuth, elevation;
    bool cut;
  };
  for (const Setting& setting : {Setting{800, 600, 35, 25, true}, Setting{123, 457, -120, 70, false},
                                 Setting{16, 16, 0, 90, true}}) {
    SCOPED_TRACE(testing::Message() << setting.width << " x " << setting.height);
    meshview::Picture reference;
    for (int threads : {1, 3, 16}) {
      meshview::ViewSettings settings{setting.width, setting.height, setting.azimuth, setting.elevation,
                                      setting.cut, threads};
      meshview::Picture picture;
      std::string failure;
      ASSERT_EQ(meshview::RenderMeshes(views, settings, picture, failure), 0) << failure;
      if (threads == 1)
        reference = picture;
      else
        EXPECT_EQ(picture.rgb, reference.rgb) << threads << " threads";
    }
  }
}

// Long slivers from one corner of the picture to the other: each covers a few samples a row, and
// the bounding box of each is the whole picture.
TEST(RasterTest, LongSliversCostTheirRowsNotTheirBoundingBoxes) {
  constexpr int kSlivers = 300000;
  IndexedMesh mesh;
  for (int t = 0; t < kSlivers; ++t) {
    float shift = float(t % 1000) * 1e-4f;
    float corners[9] = {0, 0, shift, 100, 100, shift, 100.3f, 100, shift + 0.01f};
    for (float c : corners) mesh.positions.push_back(c);
    for (uint32_t q = 0; q < 3; ++q) mesh.corners.push_back(uint32_t(t) * 3 + q);
  }
  meshio::ComputeVertexNormals(mesh);
  meshview::ViewSettings settings;
  settings.elevationDegrees = 90;
  meshview::Picture picture;
  std::string failure;
  ASSERT_EQ(meshview::RenderMeshes({{&mesh, meshio::LevelColour(0)}}, settings, picture, failure), 0) << failure;
  int64_t surface = 0;
  for (size_t p = 0; p < picture.rgb.size(); p += 3) surface += picture.rgb[p] != 255 || picture.rgb[p + 2] != 255;
  EXPECT_GT(surface, 400) << "the slivers are drawn, a line across the picture";
}

#ifdef ISOMESH_VIEW_BINARY
// The largest picture takes its 3 bytes a pixel and bands of samples, not 7 bytes a sample: it is
// drawn within a limit of 1 GiB of address space where the whole sample grid alone needs 1.8 GiB.
TEST(RasterTest, TheLargestPictureIsDrawnInBoundedMemory) {
  toolstest::ScratchFolder folder;
  ASSERT_TRUE(toolstest::MakeExampleSpheres(folder.path()));
  toolstest::ToolLimits limits;
  limits.addressSpaceBytes = uint64_t(1) << 30;
  toolstest::ToolRun run = toolstest::RunTool(ISOMESH_VIEW_BINARY, {"sphere-05.msh", "-o", "big.png", "--size", "8192,8192"},
                                              folder.path(), "/dev/null", limits);
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_TRUE(toolstest::FileExists(folder.file("big.png")));
}
#endif

}  // namespace

// isomesh-view on the real binary: the picture of a sphere is a lit disc of the fitted radius, the
// levels keep their colours, and the same meshes give the same bytes.
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <tuple>

#include "tool_harness.h"

namespace {

using toolstest::RunTool;
using toolstest::ScratchFolder;
using toolstest::ToolRun;

// A decoded picture, three bytes per pixel, rows from the top down with no padding. It stays 0 × 0
// when the file could not be opened as a PNG, so loops over its pixels then do nothing.
struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  // In a picture 400 wide, pixel (10, 2) starts at byte (2 · 400 + 10) · 3 = 2430. Nothing checks
  // the range, so x and y must lie inside the picture.
  const uint8_t* at(int x, int y) const { return &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3]; }
  // Pure white counts as background and every other colour as surface, even one that differs by a
  // single step in one channel.
  bool isSurface(int x, int y) const {
    const uint8_t* p = at(x, y);
    return p[0] != 255 || p[1] != 255 || p[2] != 255;
  }
};

// Decodes in libpng's two steps: the first reads the header, the second the pixels. A failure is
// recorded against the running test but does not stop it, so the caller goes on with whatever came
// back.
Image readPng(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Image result;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    ADD_FAILURE() << path << ": " << image.message;
    return result;
  }
  // The format must be set before PNG_IMAGE_SIZE, which computes the buffer size from it, and
  // before the second step, which converts the pixels to it.
  image.format = PNG_FORMAT_RGB;
  result.width = int(image.width);
  result.height = int(image.height);
  result.rgb.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 asks for tightly packed rows, which the offset in at() relies on.
  if (!png_image_finish_read(&image, nullptr, result.rgb.data(), 0, nullptr)) ADD_FAILURE() << image.message;
  return result;
}

class ViewTest : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test starts without its meshes.
  void SetUp() override { ASSERT_TRUE(toolstest::MakeExampleSpheres(folder.path())); }
  // The tool runs inside the scratch folder, so tests pass bare file names and find the results
  // again through folder.file().
  ToolRun view(const std::vector<std::string>& arguments) {
    return RunTool(ISOMESH_VIEW_BINARY, arguments, folder.path());
  }
  ScratchFolder folder;
};

TEST_F(ViewTest, ASphereIsADiscOfTheFittedRadiusLitOnTheLightsSide) {
  // A sphere has the same outline from everywhere, so one set of expectations serves all three
  // directions.
  const char* views[] = {"35,25", "0,0", "-120,70"};
  for (const char* direction : views) {
    SCOPED_TRACE(direction);
    ToolRun run = view({"sphere-05.msh", "-o", "sphere.png", "--size", "400,300", "--view", direction});
    ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    Image image = readPng(folder.file("sphere.png"));
    ASSERT_EQ(image.width, 400);
    ASSERT_EQ(image.height, 300);
    // The surface's extent fills 90 % of the shorter side.
    double radius = 0.45 * 300;
    int64_t covered = 0;
    double sumX = 0, sumY = 0;
    // Brightness is summed over two opposite caps of the disc. An offset is projected on (-0.48,
    // 0.6), and only pixels beyond 0.3 · 135 = 40.5 either way count: 80 left and 60 up gives 38.4
    // + 36 = 74.4, which is lit. The band between belongs to neither.
    double litSide = 0, darkSide = 0;
    int64_t litCount = 0, darkCount = 0;
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x) {
        if (!image.isSurface(x, y)) continue;
        ++covered, sumX += x + 0.5, sumY += y + 0.5;
        // Offsets run from the picture's centre to the pixel's centre. Rows count downwards, so up
        // is flipped: pixel (0, 0) lies at right = -199.5, up = 149.5.
        double right = x + 0.5 - 200, up = 150 - (y + 0.5);
        const uint8_t* p = image.at(x, y);
        double brightness = p[0] + p[1] + p[2];
        // The light comes from the upper left.
        if (-0.48 * right + 0.6 * up > 0.3 * radius) litSide += brightness, ++litCount;
        if (-0.48 * right + 0.6 * up < -0.3 * radius) darkSide += brightness, ++darkCount;
      }
    // With a radius of 135 the disc has about 57256 pixels, so the 2 % tolerance allows some 1145
    // either way for the jagged rim.
    double disc = std::numbers::pi * radius * radius;
    EXPECT_NEAR(double(covered), disc, 0.02 * disc);
    EXPECT_NEAR(sumX / double(covered), 200.0, 1.0);
    EXPECT_NEAR(sumY / double(covered), 150.0, 1.0);
    // Both counts divide below, so an empty cap has to end the test here.
    ASSERT_GT(litCount, 0);
    ASSERT_GT(darkCount, 0);
    EXPECT_GT(litSide / double(litCount), 1.5 * darkSide / double(darkCount));
  }
}

TEST_F(ViewTest, TheSameMeshesGiveTheSameBytes) {
  ASSERT_EQ(view({"sphere-05.msh", "sphere-08.msh", "-o", "first.png", "--cut"}).exitStatus, 0);
  ASSERT_EQ(view({"sphere-05.msh", "sphere-08.msh", "-o", "second.png", "--cut"}).exitStatus, 0);
  std::string first = toolstest::ReadBytes(folder.file("first.png"));
  // The size check keeps two empty results from passing as equal.
  EXPECT_GT(first.size(), 1000u);
  EXPECT_EQ(first, toolstest::ReadBytes(folder.file("second.png")));
}

TEST_F(ViewTest, EachLevelHasItsColourAndTheCutShowsTheInnerOne) {
  // The first file is drawn orange (red above blue), the second blue (blue above red).
  auto countColours = [](const Image& image, int64_t& orange, int64_t& blue) {
    // Both counts restart here because the same two variables serve both pictures.
    orange = blue = 0;
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x) {
        const uint8_t* p = image.at(x, y);
        if (!image.isSurface(x, y)) continue;
        // The margin of 20 leaves near-grey pixels out of both counts: red 130 with blue 120 is
        // neither, red 200 with blue 60 is orange.
        if (p[0] > p[2] + 20) ++orange;
        if (p[2] > p[0] + 20) ++blue;
      }
  };
  int64_t orange, blue;
  ASSERT_EQ(view({"sphere-05.msh", "sphere-08.msh", "-o", "whole.png"}).exitStatus, 0);
  countColours(readPng(folder.file("whole.png")), orange, blue);
  EXPECT_EQ(orange, 0) << "the outer sphere hides the inner one";
  // This also guards the check above, since a blank picture would have no orange either.
  EXPECT_GT(blue, 100000);
  ASSERT_EQ(view({"sphere-05.msh", "sphere-08.msh", "-o", "cut.png", "--cut"}).exitStatus, 0);
  countColours(readPng(folder.file("cut.png")), orange, blue);
  EXPECT_GT(orange, 20000) << "the cut opens the outer sphere";
  EXPECT_GT(blue, 100000);
}

// The bounding box of the surface's pixels: width and height.
std::pair<int, int> surfaceExtent(const Image& image) {
  // Each bound starts beyond the opposite edge, so the first surface pixel sets all four. With no
  // surface at all the extents of a non-empty picture come out negative.
  int left = image.width, right = -1, top = image.height, bottom = -1;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      if (image.isSurface(x, y)) left = std::min(left, x), right = std::max(right, x), top = std::min(top, y),
                                 bottom = std::max(bottom, y);
  // Both bounds are inclusive, hence the + 1: a lone pixel at x = 5 has width 1.
  return {right - left + 1, bottom - top + 1};
}

TEST_F(ViewTest, ASidecarDrawsRealUnitsAndWithoutOneTheToolSaysItDrawsIndexUnits) {
  // Seen from +x (azimuth 0, elevation 0), y runs right and z up: a z spacing three times the
  // others makes the ball three times as tall as wide.
  toolstest::WriteBytes(folder.file("tall.json"),
                        R"({"origin": [0, 0, 0], "spacing": [1, 1, 3], "shape": [5, 5, 5], "units": "index"})");
  ToolRun run = view({"sphere-05.msh", "-o", "index.png", "--view", "0,0", "--size", "400,400"});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_NE(run.standardOutput.find("in the meshes' own units (index units; --sidecar gives real ones)"),
            std::string::npos) << run.standardOutput;
  auto [width, height] = surfaceExtent(readPng(folder.file("index.png")));
  EXPECT_NEAR(double(height) / width, 1.0, 0.03);

  run = view({"sphere-05.msh", "-o", "real.png", "--view", "0,0", "--size", "400,400", "--sidecar", "tall.json"});
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_NE(run.standardOutput.find("in real units of tall.json"), std::string::npos) << run.standardOutput;
  std::tie(width, height) = surfaceExtent(readPng(folder.file("real.png")));
  // Filling 90 % of 400 makes the ball about 360 tall and 120 wide. One pixel of width shifts the
  // ratio by about 0.025, so 0.1 leaves room for a few.
  EXPECT_NEAR(double(height) / width, 3.0, 0.1);
}

TEST_F(ViewTest, RefusesAnUnfinishedOrEmptyMeshAndBadArguments) {
  std::string mesh = toolstest::ReadBytes(folder.file("sphere-05.msh"));
  // The copy ends 100 bytes before the marker, so it starts like a good mesh but lacks the closing
  // line.
  toolstest::WriteBytes(folder.file("failed.msh"), mesh.substr(0, mesh.find("end coordinates") - 100));
  // A sound mesh comes first to show that one unfinished file refuses the whole run and leaves no
  // picture.
  ToolRun run = view({"sphere-08.msh", "failed.msh", "-o", "failed.png"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.standardError.find("failed.msh: unfinished"), std::string::npos) << run.standardError;
  EXPECT_FALSE(toolstest::FileExists(folder.file("failed.png")));

  // A level without surface is left out, as the exporter leaves it; none left is a refusal.
  toolstest::WriteBytes(folder.file("empty.msh"), toolstest::MeshFileWithAsterisks({}));
  run = view({"empty.msh", "-o", "empty.png"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.standardError.find("no triangles in any mesh file: nothing drawn"), std::string::npos)
      << run.standardError;
  EXPECT_FALSE(toolstest::FileExists(folder.file("empty.png")));
  run = view({"empty.msh", "sphere-05.msh", "-o", "one.png"});
  EXPECT_EQ(run.exitStatus, 0) << run.standardError;
  EXPECT_NE(run.standardOutput.find("empty.msh: no triangles, left out"), std::string::npos);
  EXPECT_NE(run.standardOutput.find("1 mesh, in"), std::string::npos) << run.standardOutput;

  // Status 2 stands for a bad command line here, apart from the 1 that refused meshes gave above.
  struct Case {
    std::vector<std::string> arguments;
    int exitStatus;
    const char* says;
  };
  const Case cases[] = {{{"sphere-05.msh"}, 2, "--output is required"},
                        {{"sphere-05.msh", "-o", "a.png", "--size", "10,10"}, 2, "takes W,H"},
                        {{"sphere-05.msh", "-o", "a.png", "--size", "400"}, 2, "takes W,H"},
                        {{"sphere-05.msh", "-o", "a.png", "--size", "1000x800"}, 2,
                         "takes W,H: two whole numbers of pixels from 16 to 8192 with a comma between (as 800,600), "
                         "not 1000x800"},
                        {{"sphere-05.msh", "-o", "a.png", "--view", "north,up"}, 2, "takes two angles"},
                        {{"sphere-05.msh", "-o", "a.png", "--view", "nan,nan"}, 2, "takes two angles in degrees"},
                        {{"sphere-05.msh", "-o", "a.png", "--view", "inf,0"}, 2, "takes two angles in degrees"},
                        {{"sphere-05.msh", "-o", "a.jpg"}, 2, "a.jpg is not .png: isomesh-view writes PNG only"},
                        {{"--help"}, 0, "--sidecar"}};
  for (const Case& c : cases) {
    // The last argument labels the case, so no argument list may be empty.
    SCOPED_TRACE(c.arguments.back());
    run = view(c.arguments);
    EXPECT_EQ(run.exitStatus, c.exitStatus);
    // The two streams are joined because the table does not say which one carries the text.
    EXPECT_NE((run.standardOutput + run.standardError).find(c.says), std::string::npos)
        << run.standardOutput << run.standardError;
  }
  // The refused commands name only these two outputs, so one check after the loop covers them all.
  EXPECT_FALSE(toolstest::FileExists(folder.file("a.png")));
  EXPECT_FALSE(toolstest::FileExists(folder.file("a.jpg")));
}

}  // namespace

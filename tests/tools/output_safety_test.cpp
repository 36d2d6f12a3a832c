// isomesh-export and isomesh-view on hostile outputs and inputs: links, pipes, folders, outputs
// that are inputs or share a name, full disks and file-size limits, sidecars that map outside
// the grid or past single precision, huge runs of coincident vertices. A status 0 comes only with
// whole files in place; a refusal or a failed write leaves every old file as it was. Time and
// memory are bounded by the limits the runner puts on each tool, never asserted.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

#include "tool_harness.h"

namespace {

namespace fs = std::filesystem;
using toolstest::ReadBytes;
using toolstest::RunTool;
using toolstest::ScratchFolder;
using toolstest::ToolLimits;
using toolstest::ToolRun;
using toolstest::WriteBytes;

// Every run gets these: a hostile case that makes a tool spin, grow or wait ends that run.
ToolLimits runnerLimits() {
  ToolLimits limits;
  limits.cpuSeconds = 60;
  limits.addressSpaceBytes = uint64_t(1) << 30;
  limits.wallSeconds = 60;
  return limits;
}

const char* binaryOf(bool view) { return view ? ISOMESH_VIEW_BINARY : ISOMESH_EXPORT_BINARY; }

// The temporary files a tool may have left in a folder.
int leftovers(const std::string& folder) {
  int count = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    count += entry.path().filename().string().ends_with(".part");
  return count;
}

ToolRun runIn(const ScratchFolder& folder, bool view, const std::vector<std::string>& arguments,
              ToolLimits limits = runnerLimits()) {
  return RunTool(binaryOf(view), arguments, folder.path(), "/dev/null", limits);
}

// The outcome every case of a table shares: the status, what the tool says (on standard error
// for a refusal, on standard output for a success), no "wrote" after a failure, no temporary
// file left.
void expectOutcome(const ScratchFolder& folder, const ToolRun& result, int exitStatus, const std::string& says) {
  EXPECT_EQ(result.exitStatus, exitStatus) << result.standardOutput << result.standardError;
  EXPECT_NE((exitStatus == 0 ? result.standardOutput : result.standardError).find(says), std::string::npos)
      << result.standardOutput << result.standardError;
  if (exitStatus != 0) {
    EXPECT_EQ(result.standardOutput.find("wrote"), std::string::npos) << result.standardOutput;
  }
  EXPECT_EQ(leftovers(folder.path()), 0);
}

using Folder = const ScratchFolder&;

TEST(OutputSafetyTest, OutputsThatMustNotBeWrittenAreRefusedAndLinksAreReplaced) {
  struct Case {
    const char* what;
    bool view;
    std::function<void(Folder)> setUp;
    std::vector<std::string> arguments;
    int exitStatus;
    const char* says;   // on standard error for a refusal, on standard output for a success
    std::function<void(Folder)> check;
  };
  auto keep = [](const char* name, const char* bytes) {
    return [=](Folder t) { EXPECT_EQ(ReadBytes(t.file(name)), bytes) << name; };
  };
  auto regularWithBytes = [](const char* name) {
    return [=](Folder t) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t.file(name)))) << name;
      EXPECT_GT(fs::file_size(t.file(name)), 1000u) << name;
    };
  };
  const Case cases[] = {
      {"a link to a file is replaced, its target kept", false,
       [](Folder t) {
         WriteBytes(t.file("target.txt"), "keep");
         fs::create_symlink("target.txt", t.file("out.ply"));
       },
       {"sphere-05.msh", "-o", "out.ply"}, 0, "wrote out.ply",
       [&](Folder t) { keep("target.txt", "keep")(t), regularWithBytes("out.ply")(t); }},
      {"a link to /dev/full is replaced, whole", false,
       [](Folder t) { fs::create_symlink("/dev/full", t.file("full.glb")); },
       {"sphere-05.msh", "-o", "full.glb"}, 0, "wrote full.glb", regularWithBytes("full.glb")},
      {"a picture through a link to /dev/full", true,
       [](Folder t) { fs::create_symlink("/dev/full", t.file("full.png")); },
       {"sphere-05.msh", "-o", "full.png"}, 0, "wrote full.png", regularWithBytes("full.png")},
      {"an output that is the input", false,
       [](Folder t) { WriteBytes(t.file("m.ply"), ReadBytes(t.file("sphere-05.msh"))); },
       {"m.ply", "-o", "m.ply"}, 1, "m.ply: is the input m.ply",
       [](Folder t) { EXPECT_EQ(ReadBytes(t.file("m.ply")), ReadBytes(t.file("sphere-05.msh"))); }},
      {"an output that is the input under another name", false,
       [](Folder t) { fs::create_hard_link(t.file("sphere-05.msh"), t.file("other.stl")); },
       {"sphere-05.msh", "-o", "other.stl"}, 1, "other.stl: is the input sphere-05.msh",
       [](Folder t) { EXPECT_TRUE(ReadBytes(t.file("other.stl")).starts_with("MESH")); }},
      {"a picture over its own mesh", true,
       [](Folder t) { fs::copy_file(t.file("sphere-05.msh"), t.file("m.png")); },
       {"m.png", "-o", "m.png"}, 1, "m.png: is the input m.png",
       [](Folder t) { EXPECT_TRUE(ReadBytes(t.file("m.png")).starts_with("MESH")); }},
      {"a pipe as the output", false, [](Folder t) { mkfifo(t.file("pipe.ply").c_str(), 0644); },
       {"sphere-05.msh", "-o", "pipe.ply"}, 1, "pipe.ply: is not a regular file",
       [](Folder t) { EXPECT_TRUE(fs::is_fifo(t.file("pipe.ply"))); }},
      {"a pipe as the picture", true, [](Folder t) { mkfifo(t.file("pipe.png").c_str(), 0644); },
       {"sphere-05.msh", "-o", "pipe.png"}, 1, "pipe.png: is not a regular file",
       [](Folder t) { EXPECT_TRUE(fs::is_fifo(t.file("pipe.png"))); }},
      {"a folder as the output", false, [](Folder t) { fs::create_directory(t.file("dir.obj")); },
       {"sphere-05.msh", "-o", "dir.obj"}, 1, "dir.obj: is not a regular file",
       [](Folder t) { EXPECT_TRUE(fs::is_directory(t.file("dir.obj"))); }},
      {"a pipe as the sidecar", false, [](Folder t) { mkfifo(t.file("pipe.json").c_str(), 0644); },
       {"sphere-05.msh", "--sidecar", "pipe.json", "-o", "s.ply"}, 1, "pipe.json: is not a regular file",
       [](Folder t) { EXPECT_FALSE(fs::exists(t.file("s.ply"))); }},
      {"a pipe as the picture's sidecar", true,
       [](Folder t) { mkfifo(t.file("pipe.json").c_str(), 0644); },
       {"sphere-05.msh", "--sidecar", "pipe.json", "-o", "s.png"}, 1, "pipe.json: is not a regular file",
       [](Folder t) { EXPECT_FALSE(fs::exists(t.file("s.png"))); }},
      {"two mesh files of one name would share a file", false,
       [](Folder t) {
         fs::create_directory(t.file("a")), fs::create_directory(t.file("b"));
         fs::copy_file(t.file("sphere-05.msh"), t.file("a/s.msh")), fs::copy_file(t.file("sphere-08.msh"), t.file("b/s.msh"));
       },
       {"a/s.msh", "b/s.msh", "-o", "two.ply"}, 1, "a/s.msh and b/s.msh would both be written to two-s.ply",
       [](Folder t) { EXPECT_FALSE(fs::exists(t.file("two-s.ply"))); }},
      {"an existing material file is replaced, and said so", false,
       [](Folder t) { WriteBytes(t.file("s.mtl"), "newmtl mine\n"); },
       {"sphere-05.msh", "-o", "s.obj"}, 0, "materials in s.mtl (in place of the file of that name)",
       [](Folder t) { EXPECT_NE(ReadBytes(t.file("s.mtl")).find("newmtl sphere-05"), std::string::npos); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    ASSERT_TRUE(toolstest::MakeExampleSpheres(folder.path()));
    c.setUp(folder);
    expectOutcome(folder, runIn(folder, c.view, c.arguments), c.exitStatus, c.says);
    c.check(folder);
  }
}

// The old files a failed write must leave: "old NAME" in each.
void writeOldFiles(Folder folder, const std::vector<std::string>& names) {
  for (const std::string& name : names) WriteBytes(folder.file(name), "old " + name);
}

void expectOldFiles(Folder folder, const std::vector<std::string>& names) {
  for (const std::string& name : names) EXPECT_EQ(ReadBytes(folder.file(name)), "old " + name);
}

TEST(OutputSafetyTest, AFailedWriteLeavesEveryOldFileAndSaysWhy) {
  struct Case {
    const char* what;
    bool view;
    std::vector<std::string> arguments;
    uint64_t fileSizeBytes;
    std::vector<std::string> oldFiles;
    const char* says;
  };
  const Case cases[] = {
      {"a PLY past the limit", false, {"sphere-05.msh", "-o", "s.ply"}, 1000, {"s.ply"}, "s.ply: cannot be written: File too large"},
      {"the second of two files past the limit", false, {"sphere-05.msh", "sphere-08.msh", "-o", "s.ply"}, 100000,
       {"s-sphere-05.ply", "s-sphere-08.ply"}, "s-sphere-08.ply: cannot be written"},
      {"an OBJ and its materials", false, {"sphere-05.msh", "-o", "s.obj"}, 1000, {"s.obj", "s.mtl"}, "s.obj: cannot be written"},
      {"a GLB", false, {"sphere-05.msh", "-o", "s.glb"}, 1000, {"s.glb"}, "s.glb: cannot be written"},
      {"an STL", false, {"sphere-05.msh", "-o", "s.stl"}, 1000, {"s.stl"}, "s.stl: cannot be written"},
      {"a picture", true, {"sphere-05.msh", "-o", "s.png"}, 1000, {"s.png"}, "s.png: cannot be written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    ASSERT_TRUE(toolstest::MakeExampleSpheres(folder.path()));
    writeOldFiles(folder, c.oldFiles);
    ToolLimits limits = runnerLimits();
    limits.fileSizeBytes = c.fileSizeBytes;
    expectOutcome(folder, runIn(folder, c.view, c.arguments, limits), 1, c.says);
    expectOldFiles(folder, c.oldFiles);
  }
}

// A small file system of its own, full after a few KiB; needs the right to mount (root in a
// container that allows it).
class FullDiskTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(toolstest::MakeExampleSpheres(folder.path()));
    fs::create_directory(folder.file("full"));
    if (mount("isomesh-test", folder.file("full").c_str(), "tmpfs", 0, "size=16k") != 0)
      GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << "); the file-size "
                   << "limit cases cover the failed write";
    mounted = true;
  }
  void TearDown() override {
    if (mounted) umount(folder.file("full").c_str());
  }
  ScratchFolder folder;
  bool mounted = false;
};

TEST_F(FullDiskTest, NoToolReportsSuccessOnAFullDisk) {
  struct Case {
    bool view;
    const char* output;
  };
  const Case cases[] = {{false, "full/s.ply"}, {false, "full/s.stl"}, {false, "full/s.obj"}, {false, "full/s.glb"},
                        {true, "full/s.png"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    writeOldFiles(folder, {c.output});
    std::vector<std::string> arguments = {"sphere-08.msh", "-o", c.output};
    // A picture this size takes more than the file system holds.
    if (c.view) arguments.insert(arguments.end(), {"--size", "2000,2000"});
    expectOutcome(folder, runIn(folder, c.view, arguments), 1, "No space left on device");
    expectOldFiles(folder, {c.output});
    EXPECT_EQ(leftovers(folder.file("full")), 0);
    fs::remove(folder.file(c.output));
  }
}

// 50 000 small triangles of distinct corners: 150 000 welded vertices, so that the PLY (4.3 MB),
// the STL (2.5 MB) and the OBJ (about 7 MB) take several of the exporter's chunks of a mebibyte.
std::string manyTriangleMesh() {
  std::vector<std::string> columns;
  char record[40];
  for (int t = 0; t < 50000; ++t) {
    double a = t % 400, b = t / 400;
    const double corners[3][3] = {{a, b, 0.0}, {a + 0.5, b, 0.0}, {a, b + 0.5, 0.25}};
    for (const auto& p : corners) {
      std::snprintf(record, sizeof record, "%11.2f%11.2f%11.2f", p[0], p[1], p[2]);
      columns.push_back(record);
    }
  }
  return toolstest::MeshFileWithAsterisks(columns);
}

// A limit met part way through a file, after whole chunks of it were written: a file-size limit,
// and a small file system where one can be mounted. The old files stay, nothing is left behind.
TEST(OutputSafetyTest, AFileThatMeetsALimitPartWayLeavesTheOldOne) {
  ScratchFolder folder;
  WriteBytes(folder.file("many.msh"), manyTriangleMesh());
  constexpr uint64_t kLimitBytes = uint64_t(2) << 20;
  for (const char* output : {"whole.ply", "whole.stl", "whole.obj"}) {
    expectOutcome(folder, runIn(folder, false, {"many.msh", "-o", output}), 0, "wrote");
    EXPECT_GT(fs::file_size(folder.file(output)), kLimitBytes) << output;
  }
  fs::create_directory(folder.file("small"));
  bool mounted = mount("isomesh-test", folder.file("small").c_str(), "tmpfs", 0, "size=2m") == 0;
  struct Unmount {
    const ScratchFolder& folder;
    bool mounted;
    ~Unmount() {
      if (mounted) umount(folder.file("small").c_str());
    }
  } unmount{folder, mounted};
  if (!mounted) std::printf("cannot mount a small tmpfs here (%s): the file-size limit stands for it\n", std::strerror(errno));
  struct Case {
    std::vector<std::string> oldFiles;   // the output first
    bool smallDisk;
    const char* says;
  };
  const Case cases[] = {
      {{"s.ply"}, false, "s.ply: cannot be written: File too large"},
      {{"s.stl"}, false, "s.stl: cannot be written: File too large"},
      {{"s.obj", "s.mtl"}, false, "s.obj: cannot be written: File too large"},
      {{"small/s.ply"}, true, "small/s.ply: cannot be written: No space left on device"},
      {{"small/s.stl"}, true, "small/s.stl: cannot be written: No space left on device"},
      {{"small/s.obj", "small/s.mtl"}, true, "small/s.obj: cannot be written: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oldFiles[0]);
    if (c.smallDisk && !mounted) continue;
    writeOldFiles(folder, c.oldFiles);
    ToolLimits limits = runnerLimits();
    if (!c.smallDisk) limits.fileSizeBytes = kLimitBytes;
    expectOutcome(folder, runIn(folder, false, {"many.msh", "-o", c.oldFiles[0]}, limits), 1, c.says);
    expectOldFiles(folder, c.oldFiles);
    if (mounted) {
      EXPECT_EQ(leftovers(folder.file("small")), 0);
    }
  }
}

// Coincident vertices by the hundred thousand: welding joins them in one pass, and the exporter
// never hands the glTF writer's vertex joining the unwelded mesh.
TEST(HostileMeshTest, CoincidentVerticesAreHandledInOnePass) {
  ScratchFolder folder;
  std::vector<std::string> columns(300000, "       1.00       2.00       3.00");
  WriteBytes(folder.file("point.msh"), toolstest::MeshFileWithAsterisks(columns));
  struct Case {
    bool view;
    std::vector<std::string> arguments;
    int exitStatus;
    const char* says;
  };
  const Case cases[] = {
      {false, {"point.msh", "-o", "point.ply", "--no-weld"}, 0, "wrote point.ply: 1 mesh, 100000 triangles"},
      {false, {"point.msh", "-o", "point.glb"}, 1, "no triangles in any mesh file"},
      {false, {"point.msh", "-o", "point.glb", "--no-weld"}, 2, "--no-weld cannot be kept for .glb"},
      {true, {"point.msh", "-o", "point.png"}, 1, "no triangles in any mesh file: nothing drawn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    expectOutcome(folder, runIn(folder, c.view, c.arguments), c.exitStatus, c.says);
  }
}

// A triangle at index coordinates of a 5 x 7 x 9 grid (x from -2 to 2, y -3 to 3, z -4 to 4).
const std::vector<std::string> kIndexTriangle = {"      -2.00      -3.00      -4.00",
                                                 "       2.00       3.00       4.00",
                                                 "       0.50      -1.25       0.00"};

TEST(HostileSidecarTest, BothToolsRefuseASidecarOfAnotherGridOrOneThatMapsPastSinglePrecision) {
  struct Case {
    const char* sidecar;
    const char* says;
  };
  const Case cases[] = {
      {R"({"origin": [0, 0, 0], "spacing": [1, 1, 1], "shape": [3, 7, 9]})",
       "tri.msh: not in the grid of vol.json, not its field's sidecar? the mesh spans x -2 to 2, y -3 to 3, z -4 "
       "to 4; the grid x -1 to 1, y -3 to 3, z -4 to 4 (index units)"},
      {R"({"origin": [0, 0, 0], "spacing": [1, 1, 1e308], "shape": [5, 7, 9]})",
       "maps to the real k coordinate inf, not a finite single-precision number"},
      {R"({"origin": [1e39, 0, 0], "spacing": [1, 1, 1], "shape": [5, 7, 9]})",
       "maps to the real i coordinate 1e+39, not a finite single-precision number"},
      {R"({"origin": [0, 0, 0], "spacing": [1, -1e300, 1], "shape": [5, 7, 9]})",
       "maps to the real j coordinate -6e+300"},
  };
  for (bool view : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.sidecar);
      ScratchFolder folder;
      WriteBytes(folder.file("tri.msh"), toolstest::MeshFileWithAsterisks(kIndexTriangle));
      WriteBytes(folder.file("vol.json"), c.sidecar);
      std::string output = view ? "tri.png" : "tri.ply";
      expectOutcome(folder, runIn(folder, view, {"tri.msh", "--sidecar", "vol.json", "-o", output}), 1, c.says);
      EXPECT_FALSE(fs::exists(folder.file(output)));
    }
  }
}

}  // namespace

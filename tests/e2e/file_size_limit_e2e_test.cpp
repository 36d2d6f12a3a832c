// The real binary under a file-size limit, on one CPU and on all: every mesh file fails at the
// same offset, so which one fails first is decided by the order of one thread's records alone.
// At limits in the vertex records and in the elements sections, all CPUs must end exactly as one
// CPU does: the same status and diagnostic (unit, record), the failing file's bytes, and every
// other mesh file a prefix of its full content (in whole records unless it reached the limit).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/scratch_dir.h"

namespace {

const std::string kGenerator = std::string(ISOMESH_BINARY_DIR) + "/isomesh-field";
// Two spheres of nearly the same size: the larger one's vertex records reach any limit first in
// bytes, the smaller one's elements section starts earlier.
const char kLevelList[] = "2\r\n0.7000000 s-1.msh\r\n0.7600000 s-2.msh\r\n";
const char* const kMeshNames[] = {"s-1.msh", "s-2.msh"};

struct FileSizeLimitTest : ::testing::Test {
  ScratchDir dir;

  void SetUp() override {
    const std::string command =
        kGenerator + " sphere 100 1 " + dir.file("field.txt") + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    dir.write("Velmoran.txt", kLevelList);
    dir.write("matcon.dat", ReadWholeFile(ISOMESH_SOURCE_DIR "/data/matcon.dat"));
    dir.write("isomesh.msg", ReadWholeFile(ISOMESH_SOURCE_DIR "/data/isomesh.msg"));
  }

  struct Outcome {
    int exitStatus = -1;
    std::string diagnostic;
    std::string meshes[2];
  };

  // A run under a limit of limitBytes per file (0: none), on CPU 0 alone or on all.
  Outcome convert(uint64_t limitBytes, bool oneCpu) const {
    for (const char* name : kMeshNames) unlink(dir.file(name).c_str());
    const std::string script = dir.path() + ".sh";
    std::FILE* file = std::fopen(script.c_str(), "w");
    std::fprintf(file, "#!/bin/sh\nexec %s %s '%s'\n", oneCpu ? "taskset -c 0" : "",
                 limitBytes == 0 ? "" : ("prlimit --fsize=" + std::to_string(limitBytes)).c_str(),
                 ISOMESH_BINARY);
    std::fclose(file);
    chmod(script.c_str(), 0755);
    const RunResult result = RunProgram(script, dir.path(), "field.txt\r\n");
    unlink(script.c_str());
    Outcome outcome;
    outcome.exitStatus = result.exitStatus;
    const size_t box = result.standardError.rfind("ERROR\n");
    if (box != std::string::npos) outcome.diagnostic = result.standardError.substr(box + 6);
    for (int index = 0; index < 2; ++index)
      outcome.meshes[index] = dir.exists(kMeshNames[index]) ? dir.read(kMeshNames[index]) : "";
    return outcome;
  }
  // The run at limit on all CPUs, four times, against the run on one CPU: the same status and
  // diagnostic, the failing file's bytes, every other file a prefix of full.
  void expectAllCpusEndAsOneCpu(const Outcome& full, uint64_t limit) const {
    const std::string trace = "limit " + std::to_string(limit);
    const Outcome one = convert(limit, true);
    ASSERT_EQ(one.exitStatus, 4) << trace;
    for (int repeat = 0; repeat < 4; ++repeat) {
      const Outcome all = convert(limit, false);
      EXPECT_EQ(all.exitStatus, one.exitStatus) << trace;
      EXPECT_EQ(all.diagnostic, one.diagnostic) << trace;
      for (int index = 0; index < 2; ++index) {
        const std::string& bytes = all.meshes[index];
        if (one.diagnostic.find(std::string("FILE=") + kMeshNames[index]) != std::string::npos) {
          EXPECT_TRUE(bytes == one.meshes[index])
              << trace << ": the failing file " << kMeshNames[index];
          continue;
        }
        EXPECT_EQ(full.meshes[index].compare(0, bytes.size(), bytes), 0)
            << trace << ": " << kMeshNames[index];
        // A file that reached the limit itself was cut there, as the failing one is; any other
        // ends in a whole record.
        if (!bytes.empty() && bytes.size() != limit) {
          EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n") << trace << ": " << kMeshNames[index];
        }
      }
    }
  }

  // The whole run without a limit, and where each file's vertex records end.
  void convertWhole(Outcome& full, uint64_t& vertices1, uint64_t& vertices2) const {
    full = convert(0, true);
    ASSERT_EQ(full.exitStatus, 0) << full.diagnostic;
    vertices1 = full.meshes[0].find("end coordinates");
    vertices2 = full.meshes[1].find("end coordinates");
    ASSERT_LT(vertices1, vertices2);
    ASSERT_LT(vertices2, full.meshes[0].size());
  }
};

TEST_F(FileSizeLimitTest, AtALimitInTheElementsAllCpusEndAsOneCpu) {
  Outcome full;
  uint64_t vertices1 = 0, vertices2 = 0;
  ASSERT_NO_FATAL_FAILURE(convertWhole(full, vertices1, vertices2));
  // Just past the larger one's vertex records: the smaller one fails later in its elements
  // section, though the larger one fails first in time when the endings go side by side.
  expectAllCpusEndAsOneCpu(full, vertices2 + 30000);
}

}  // namespace

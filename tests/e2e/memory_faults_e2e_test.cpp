// The real binary short of memory. Its Nth nothrow allocation failing, for every N until the run
// completes, on every CPU the test may use: a preloaded library fails the allocation, as a memory
// limit would at that point. A run ends 0 only with the fault-free bytes; otherwise it gives the
// memory diagnostic, and every mesh file holds whole records of its fault-free content. And under
// a limit of the address space in steps: wherever one CPU converts, all CPUs convert to the same
// bytes, and no run is ever killed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace {

const std::string kGenerator = std::string(ISOMESH_BINARY_DIR) + "/isomesh-field";
const char* const kMeshNames[] = {"sphere-1.msh", "sphere-2.msh", "sphere-3.msh", "sphere-4.msh"};

// A field large enough for every parallel stage of the machine's own plan, four levels.
void writeInputs(const ScratchDir& dir) {
  const std::string command = kGenerator + " sphere 72 4 " + dir.file("field.txt") + " > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  dir.write("matcon.dat", ReadWholeFile(ISOMESH_SOURCE_DIR "/data/matcon.dat"));
  dir.write("isomesh.msg", ReadWholeFile(ISOMESH_SOURCE_DIR "/data/isomesh.msg"));
}

std::string diagnosticOf(const RunResult& result) {
  size_t at = result.standardError.rfind("ERROR\n");
  return at == std::string::npos ? result.standardError : result.standardError.substr(at + 6);
}

TEST(AllocationFaultTest, EveryNthAllocationOfTheRealBinaryEndsRightOrWithTheMemoryDiagnostic) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's runtime must come first: no library is preloaded";
#endif
  std::vector<std::string> reference;
  {
    ScratchDir dir;
    writeInputs(dir);
    RunResult clean = RunProgram(ISOMESH_BINARY, dir.path(), "field.txt\r\n",
                                 {std::string("LD_PRELOAD=") + ISOMESH_FAILING_NEW_SHIM});
    ASSERT_EQ(clean.exitStatus, 0) << clean.standardError;
    for (const char* name : kMeshNames) reference.push_back(dir.read(name));
  }
  int survived = 0;
  int allocation = 1;
  for (;; ++allocation) {
    const std::string trace = "allocation " + std::to_string(allocation);
    ScratchDir dir;
    writeInputs(dir);
    const std::string mark = dir.file("allocation-failed");
    RunResult result = RunProgram(ISOMESH_BINARY, dir.path(), "field.txt\r\n",
                                  {std::string("LD_PRELOAD=") + ISOMESH_FAILING_NEW_SHIM,
                                   "ISOMESH_TEST_FAILING_ALLOCATION=" + std::to_string(allocation),
                                   "ISOMESH_TEST_ALLOCATION_MARK=" + mark});
    const bool reached = access(mark.c_str(), F_OK) == 0;
    if (!reached) {
      ASSERT_EQ(result.exitStatus, 0) << trace << "\n" << result.standardError;
      break;
    }
    if (result.exitStatus == 0) {
      ++survived;
      for (size_t level = 0; level < reference.size(); ++level)
        EXPECT_TRUE(dir.read(kMeshNames[level]) == reference[level]) << trace << ": " << kMeshNames[level];
      continue;
    }
    ASSERT_EQ(result.exitStatus, 4) << trace << "\n" << result.standardError;
    EXPECT_NE(diagnosticOf(result).find("Not enough memory"), std::string::npos)
        << trace << "\n" << diagnosticOf(result);
    for (size_t level = 0; level < reference.size(); ++level) {
      if (!dir.exists(kMeshNames[level])) continue;   // not yet opened
      const std::string bytes = dir.read(kMeshNames[level]);
      ASSERT_LE(bytes.size(), reference[level].size()) << trace;
      EXPECT_TRUE(reference[level].compare(0, bytes.size(), bytes) == 0) << trace << ": " << kMeshNames[level];
      EXPECT_TRUE(bytes.empty() || bytes.compare(bytes.size() - 2, 2, "\r\n") == 0) << trace;
    }
  }
  ASSERT_GT(allocation, 5);
  std::printf("[ fault    ] real binary: %d allocations failed in turn, %d survived\n",
              allocation - 1, survived);
}

// Runs the binary in dir under an address-space limit of limitKiB, on one CPU or on all.
RunResult runLimited(const ScratchDir& dir, uint64_t limitKiB, bool oneCpu) {
  const std::string script = dir.path() + ".sh";
  std::FILE* file = std::fopen(script.c_str(), "w");
  std::fprintf(file, "#!/bin/sh\nulimit -v %llu\nexec %s'%s'\n", (unsigned long long)limitKiB,
               oneCpu ? "taskset -c 0 " : "", ISOMESH_BINARY);
  std::fclose(file);
  chmod(script.c_str(), 0755);
  RunResult result = RunProgram(script, dir.path(), "field.txt\r\n");
  unlink(script.c_str());
  return result;
}

TEST(AllocationFaultTest, UnderEveryAddressSpaceLimitAllCpusConvertWhereOneCpuConverts) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer reserves terabytes of address space at start";
#endif
  ScratchDir dir;
  writeInputs(dir);
  RunResult clean = RunProgram(ISOMESH_BINARY, dir.path(), "field.txt\r\n");
  ASSERT_EQ(clean.exitStatus, 0) << clean.standardError;
  std::vector<std::string> reference;
  for (const char* name : kMeshNames) reference.push_back(dir.read(name));
  int converted = 0;
  // From below what the program needs to start to well past what every thread's stack needs.
  for (uint64_t limit = 8 << 10; limit <= 256 << 10; limit += 4 << 10) {
    const std::string trace = "ulimit -v " + std::to_string(limit);
    const RunResult one = runLimited(dir, limit, true);
    const RunResult all = runLimited(dir, limit, false);
    EXPECT_LT(all.exitStatus, 128) << trace << ": killed\n" << all.standardError;
    if (one.exitStatus != 0) continue;
    ++converted;
    ASSERT_EQ(all.exitStatus, 0) << trace << ": one CPU converts\n" << all.standardError;
    for (size_t level = 0; level < reference.size(); ++level)
      EXPECT_TRUE(dir.read(kMeshNames[level]) == reference[level]) << trace << ": " << kMeshNames[level];
  }
  EXPECT_GT(converted, 0);
}

}  // namespace

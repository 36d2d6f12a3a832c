// The real binary replacing old mesh files under the machine's limits, on one CPU and on all: at
// every open-file limit around the lowest that one CPU converts at, on a small disk that the old
// files nearly fill, and on a file system with about as few free entries as one CPU needs, all
// CPUs end exactly as one CPU does.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "support/scratch_dir.h"

namespace {

const std::string kGenerator = std::string(ISOMESH_BINARY_DIR) + "/isomesh-field";

struct ReplacedFilesTest : ::testing::Test {
  ScratchDir dir;
  int32_t levelCount = 0;

  void writeInputs(int32_t points, int32_t levels) {
    levelCount = levels;
    const std::string command = kGenerator + " sphere " + std::to_string(points) + " " +
                                std::to_string(levels) + " " + dir.file("field.txt") + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    dir.write("matcon.dat", ReadWholeFile(ISOMESH_SOURCE_DIR "/data/matcon.dat"));
    dir.write("isomesh.msg", ReadWholeFile(ISOMESH_SOURCE_DIR "/data/isomesh.msg"));
  }

  std::string meshName(int32_t level) const { return "sphere-" + std::to_string(level) + ".msh"; }

  // Runs the shell lines in dir (the binary is $ISOMESH, the CPUs $CPUS), standard input the
  // answer.
  RunResult runShell(const std::string& lines, bool oneCpu) const {
    const std::string script = dir.path() + ".sh";
    std::FILE* file = std::fopen(script.c_str(), "w");
    std::fprintf(file, "#!/bin/sh\nISOMESH='%s'\nCPUS='%s'\n%s\n", ISOMESH_BINARY,
                 oneCpu ? "taskset -c 0" : "", lines.c_str());
    std::fclose(file);
    chmod(script.c_str(), 0755);
    RunResult result = RunProgram(script, dir.path(), "field.txt\r\n");
    unlink(script.c_str());
    return result;
  }

  struct Outcome {
    int exitStatus = -1;
    std::string diagnostic;
    std::map<std::string, std::string> meshes;
  };

  // A run with every level's name holding an old file.
  Outcome convertReplacing(rlim_t openFileLimit, bool oneCpu) const {
    for (int32_t level = 1; level <= levelCount; ++level)
      dir.write(meshName(level), "an earlier mesh\r\n");
    const std::string limit = std::to_string(openFileLimit);
    const RunResult result =
        runShell("exec $CPUS prlimit --nofile=" + limit + ":" + limit + " \"$ISOMESH\"", oneCpu);
    Outcome outcome;
    outcome.exitStatus = result.exitStatus;
    const size_t box = result.standardError.rfind("ERROR\n");
    if (box != std::string::npos) outcome.diagnostic = result.standardError.substr(box + 6);
    for (int32_t level = 1; level <= levelCount; ++level)
      outcome.meshes[meshName(level)] = dir.exists(meshName(level)) ? dir.read(meshName(level)) : "(none)";
    return outcome;
  }
};

TEST_F(ReplacedFilesTest, AtEveryOpenFileLimitAroundTheLowestAllCpusEndAsOneCpu) {
  writeInputs(12, 300);
  // The lowest limit at which one CPU converts: the standard streams, every level's file and
  // the little more one thread needs.
  rlim_t lowest = 0;
  for (rlim_t limit = 300; limit < 330 && lowest == 0; ++limit)
    if (convertReplacing(limit, true).exitStatus == 0) lowest = limit;
  ASSERT_GT(lowest, 300u);
  for (rlim_t limit : {lowest - 1, lowest, lowest + 1, lowest + 2, lowest + 8}) {
    const std::string trace = "ulimit -n " + std::to_string(limit);
    const Outcome one = convertReplacing(limit, true);
    EXPECT_EQ(one.exitStatus, limit >= lowest ? 0 : 4) << trace << "\n" << one.diagnostic;
    const Outcome all = convertReplacing(limit, false);
    EXPECT_EQ(all.exitStatus, one.exitStatus) << trace << "\n" << all.diagnostic;
    EXPECT_EQ(all.diagnostic, one.diagnostic) << trace;
    EXPECT_TRUE(all.meshes == one.meshes) << trace << ": other mesh files";
  }
}

TEST_F(ReplacedFilesTest, OnADiskTheOldFilesNearlyFillAllCpusConvertAsOneCpu) {
  // About 13 MB of meshes and 2.3 MB of inputs on 280 MiB, beside 8 old files of 34 MiB: they fit
  // only once the old files' space is back.
  writeInputs(60, 8);
  const Outcome reference = convertReplacing(4096, true);
  ASSERT_EQ(reference.exitStatus, 0) << reference.diagnostic;
  mkdir(dir.file("disk").c_str(), 0755);
  mkdir(dir.file("kept").c_str(), 0755);
  for (bool oneCpu : {true, false, false, false}) {
    const std::string trace = oneCpu ? "one CPU" : "all CPUs";
    const RunResult result = runShell(
        "unshare -rm sh -c 'mount -t tmpfs -o size=280m tmpfs disk || exit 90\n"
        "cp matcon.dat Velmoran.txt field.txt isomesh.msg disk/ && cd disk || exit 91\n"
        "for level in 1 2 3 4 5 6 7 8; do fallocate -l 34M sphere-$level.msh || exit 92; done\n"
        "$0 \"$1\"; status=$?; rm -f ../kept/*; cp ./*.msh ../kept/; exit $status' "
        "\"$CPUS\" \"$ISOMESH\"",
        oneCpu);
    if (result.exitStatus == 90 || result.exitStatus == 92)
      GTEST_SKIP() << "no tmpfs of that size can be mounted and filled here: " << result.standardError;
    EXPECT_EQ(result.exitStatus, 0) << trace << "\n" << result.standardError;
    for (const auto& [name, bytes] : reference.meshes)
      EXPECT_TRUE(ReadWholeFile(dir.file("kept/" + name)) == bytes) << trace << ": " << name;
  }
}

TEST_F(ReplacedFilesTest, WithFewFileEntriesLeftAllCpusEndAsOneCpu) {
  writeInputs(16, 40);
  mkdir(dir.file("kept").c_str(), 0755);
  // A run on a tmpfs of inodes entries (its root folder takes one) holding the inputs and an old
  // file of 1 MiB for every level; what the run leaves is kept outside.
  auto convertOn = [this](int inodes, bool oneCpu) {
    const RunResult result = runShell(
        "mkdir -p disk && unshare -rm sh -c 'mount -t tmpfs -o size=200m,nr_inodes=" +
            std::to_string(inodes) + " tmpfs disk || exit 90\n"
            "cp matcon.dat Velmoran.txt field.txt isomesh.msg disk/ && cd disk || exit 91\n"
            "level=1; while [ $level -le " + std::to_string(levelCount) + " ]; do\n"
            "  fallocate -l 1M sphere-$level.msh || exit 92; level=$((level + 1)); done\n"
            "$0 \"$1\"; status=$?; rm -f ../kept/*; cp ./*.msh ../kept/ 2>/dev/null; exit $status' "
            "\"$CPUS\" \"$ISOMESH\"",
        oneCpu);
    Outcome outcome;
    outcome.exitStatus = result.exitStatus;
    const size_t box = result.standardError.rfind("ERROR\n");
    if (box != std::string::npos) outcome.diagnostic = result.standardError.substr(box + 6);
    for (int32_t level = 1; level <= levelCount; ++level) {
      const std::string kept = "kept/" + meshName(level);
      outcome.meshes[meshName(level)] = dir.exists(kept) ? dir.read(kept) : "(none)";
    }
    return std::make_pair(outcome, result.standardError);
  };
  // The root folder, the inputs, every old file, and one more while a replacement opens.
  const int needed = 1 + 4 + levelCount + 1;
  int lowest = 0;
  for (int inodes = needed - 1; inodes <= needed + 2 && lowest == 0; ++inodes) {
    const auto [one, errors] = convertOn(inodes, true);
    if (one.exitStatus >= 90 && one.exitStatus <= 92)
      GTEST_SKIP() << "no tmpfs with few inodes can be mounted and filled here: " << errors;
    if (one.exitStatus == 0) lowest = inodes;
  }
  ASSERT_EQ(lowest, needed);
  for (int inodes : {lowest - 1, lowest, lowest + 1, lowest + 4}) {
    const std::string trace = "nr_inodes=" + std::to_string(inodes);
    const Outcome one = convertOn(inodes, true).first;
    EXPECT_EQ(one.exitStatus, inodes >= lowest ? 0 : 4) << trace << "\n" << one.diagnostic;
    for (int round = 0; round < 2; ++round) {
      const Outcome all = convertOn(inodes, false).first;
      EXPECT_EQ(all.exitStatus, one.exitStatus) << trace << "\n" << all.diagnostic;
      EXPECT_EQ(all.diagnostic, one.diagnostic) << trace;
      EXPECT_TRUE(all.meshes == one.meshes) << trace << ": other mesh files";
    }
  }
}

}  // namespace

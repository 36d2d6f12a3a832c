// The memory limit and the CPU quota of the process's own control group, read from a hierarchy
// made of fixture files: the smallest limit on the way from the root to the group counts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/posix_platform.h"
#include "support/scratch_dir.h"

namespace {

// One fixture file: its path relative to the hierarchy's root, and its whole text, final newline
// included.
struct Limit { const char* file; const char* value; };

// The assertion needs a void function and leaves only this one when it fails, so the calling test
// still goes on to its own check.
void writeHierarchy(const ScratchDir& dir, const std::vector<Limit>& limits) {
  for (const Limit& limit : limits) {
    std::string folder = limit.file;
    size_t slash = folder.rfind('/');
    // A file at the root, such as "memory.max", has no slash and needs no folder; "a/b/memory.max"
    // needs "a/b", which mkdir -p makes together with its parent.
    if (slash != std::string::npos) {
      ASSERT_EQ(std::system(("mkdir -p '" + dir.file(folder.substr(0, slash)) + "'").c_str()), 0);
    }
    dir.write(limit.file, limit.value);
  }
}

TEST(MemoryLimitTest, TheSmallestLimitOnTheWayToTheOwnGroup) {
  // selfGroups holds lines of number, controller list and group path, split by colons; an empty
  // list means the unified hierarchy. An expected UINT64_MAX stands for no limit.
  struct Case { const char* name; const char* selfGroups; std::vector<Limit> limits; uint64_t expected; };
  const Case cases[] = {
      {"unified, limit on the own group", "0::/a/b\n", {{"a/b/memory.max", "1000\n"}}, 1000},
      {"unified, smaller limit above", "0::/a/b\n",
       {{"memory.max", "max\n"}, {"a/memory.max", "700\n"}, {"a/b/memory.max", "1000\n"}}, 700},
      {"unified, limit at the root", "0::/a\n", {{"memory.max", "300\n"}, {"a/memory.max", "max\n"}}, 300},
      {"unified, no limit anywhere", "0::/a\n", {{"a/memory.max", "max\n"}}, UINT64_MAX},
      {"memory controller on its own", "5:memory:/x/y\n0::/\n",
       {{"memory/x/y/memory.limit_in_bytes", "5000\n"}, {"memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       5000},
      {"memory controller among others", "3:cpu,memory:/x\n",
       {{"memory/x/memory.limit_in_bytes", "6000\n"}}, 6000},
      {"a controller that only looks like memory", "3:memorysomething:/x\n",
       {{"memory/x/memory.limit_in_bytes", "6000\n"}}, UINT64_MAX},
      {"both hierarchies, the smaller wins", "4:memory:/v1\n0::/v2\n",
       {{"memory/v1/memory.limit_in_bytes", "8000\n"}, {"v2/memory.max", "4000\n"}}, 4000},
      {"a group of a limit file's own folder missing", "0::/gone/away\n", {{"memory.max", "900\n"}}, 900},
      {"malformed lines are passed over", "garbage\n0:\n0::relative\n0::/a\n", {{"a/memory.max", "50\n"}}, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own directory: a root memory.max of 300 left from the third case would
    // turn the fourth's UINT64_MAX into 300.
    ScratchDir dir;
    writeHierarchy(dir, c.limits);
    // The group text is passed in, so the result doesn't hang on the groups the test itself runs
    // in.
    EXPECT_EQ(posix::GroupMemoryLimit(dir.path().c_str(), c.selfGroups), c.expected);
  }
}

TEST(CpuLimitTest, TheQuotaAlongTheOwnGroupRoundedUpToWholeCpus) {
  // Here expected counts CPUs: 250000 over 100000 is 2.5, so 3. In "smaller above" the parent
  // gives 1 and the group 8, so 1 counts.
  struct Case { const char* name; const char* selfGroups; std::vector<Limit> limits; uint64_t expected; };
  const Case cases[] = {
      {"unified, two and a half CPUs", "0::/a\n", {{"a/cpu.max", "250000 100000\n"}}, 3},
      {"unified, none", "0::/a\n", {{"a/cpu.max", "max 100000\n"}}, UINT64_MAX},
      {"unified, smaller above", "0::/a/b\n",
       {{"a/cpu.max", "100000 100000\n"}, {"a/b/cpu.max", "800000 100000\n"}}, 1},
      {"v1, quota over period", "4:cpu,cpuacct:/g\n",
       {{"cpu/g/cpu.cfs_quota_us", "200000\n"}, {"cpu/g/cpu.cfs_period_us", "100000\n"}}, 2},
      {"v1, no quota", "4:cpu:/g\n",
       {{"cpu/g/cpu.cfs_quota_us", "-1\n"}, {"cpu/g/cpu.cfs_period_us", "100000\n"}}, UINT64_MAX},
      {"only cpuacct is not cpu", "4:cpuacct:/g\n",
       {{"cpu/g/cpu.cfs_quota_us", "100000\n"}, {"cpu/g/cpu.cfs_period_us", "100000\n"}}, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    writeHierarchy(dir, c.limits);
    // In the last case the files under cpu/g would give 1, but the group line names only cpuacct,
    // so they must not count.
    EXPECT_EQ(posix::GroupCpuLimit(dir.path().c_str(), c.selfGroups), c.expected);
  }
}

}  // namespace

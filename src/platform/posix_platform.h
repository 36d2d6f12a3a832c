// The POSIX implementation of the operating-system seam; platform_forward.cpp binds it in the
// program and the tests' fake platform forwards to it.
#pragma once

#include "platform/platform.h"

namespace posix {

using platform::File;
using platform::FileId;
using platform::OpenFailure;

// The descriptor inside a handle, and the handle of a descriptor.
inline int DescriptorOf(File file) { return int(file.value); }
inline File FileOf(int descriptor) { return File{descriptor}; }

#define PLATFORM_OPERATION(kind, result, name, parameters, arguments) result name parameters;
#include "platform/operations.def"
#undef PLATFORM_OPERATION

// OpenReplacing with the deletion it uses: RemoveFile in the program; the tests' platform passes
// one that can fail on demand.
using RemoveFunction = int (*)(const char* name);
[[nodiscard]] int OpenReplacingWith(const char* name, File& file, File& retired,
                                    OpenFailure& failure, RemoveFunction remove);
// ClaimName and ReplaceClaimed with the deletion they use, as OpenReplacingWith.
[[nodiscard]] int ClaimNameWith(const char* name, File& claim, bool& created, OpenFailure& failure,
                                RemoveFunction remove);
[[nodiscard]] int ReplaceClaimedWith(const char* name, File claim, bool created, File& file,
                                     File& retired, OpenFailure& failure, RemoveFunction remove);

// The memory limit of the process's own control group: the smallest limit (cgroup v2
// "memory.max", v1 "memory.limit_in_bytes") on the path from the hierarchy's root to the group,
// both included, that selfGroups (the contents of /proc/self/cgroup) names under hierarchyRoot
// (normally /sys/fs/cgroup). UINT64_MAX when no limit is found.
uint64_t GroupMemoryLimit(const char* hierarchyRoot, const char* selfGroups);
// The CPUs the process's own control group may use at once by its quota (v2 cpu.max, v1
// cpu.cfs_quota_us over cpu.cfs_period_us, rounded up), the smallest along its path as above.
// UINT64_MAX when no quota is set.
uint64_t GroupCpuLimit(const char* hierarchyRoot, const char* selfGroups);

}  // namespace posix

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

[[nodiscard]] int OpenFile(const char* name, bool mustExist, File& file, OpenFailure& failure);
// The deletion that OpenReplacing uses: RemoveFile in the program; the tests' platform passes
// one that can fail on demand.
using RemoveFunction = int (*)(const char* name);
[[nodiscard]] int OpenReplacing(const char* name, File& file, File& retired, OpenFailure& failure,
                                RemoveFunction remove);
[[nodiscard]] int OpenShared(const char* name, File& file);
[[nodiscard]] int RemoveFile(const char* name);
[[nodiscard]] int RenameFile(const char* from, const char* to, bool replace);
[[nodiscard]] int FileIdOf(const char* name, FileId& id);
[[nodiscard]] int StandardFileId(int stream, FileId& id);
[[nodiscard]] int WriteAt(File file, int64_t offset, const void* bytes, size_t byteCount);
[[nodiscard]] int Truncate(File file, int64_t length);
void CloseRemoved(File file);
[[nodiscard]] int ReadAt(File file, int64_t offset, unsigned char* bytes, size_t capacity,
                         size_t& byteCount);
[[nodiscard]] int FileSize(File file, int64_t& byteCount);
[[nodiscard]] int Close(File file);
[[nodiscard]] int ConsoleHandle(bool output, File& file, bool& interactive);
bool CreateConsole();
void ReleaseConsole();
void ShowMessageBox(const char* caption, const char* text, size_t textLength, bool toForeground);
[[nodiscard]] size_t GetEnvironment(const char* name, char* value, size_t capacity);
uint64_t AllocatableBytes();
void AdviseLargeArray(void* start, size_t byteCount);
void RaiseOpenFileLimit();
void SetUpProcess();
bool InterruptRequested();
void SetUpThread();
int UsableCpuCount();

// The memory limit of the process's own control group: the smallest limit (cgroup v2
// "memory.max", v1 "memory.limit_in_bytes") on the path from the hierarchy's root to the group,
// both included, that selfGroups (the contents of /proc/self/cgroup) names under hierarchyRoot
// (normally /sys/fs/cgroup). UINT64_MAX when no limit is found.
uint64_t GroupMemoryLimit(const char* hierarchyRoot, const char* selfGroups);
// The CPUs the process's own control group may use at once by its quota (v2 cpu.max, v1
// cpu.cfs_quota_us over cpu.cfs_period_us, rounded up), the smallest along its path as above.
// UINT64_MAX when no quota is set.
uint64_t GroupCpuLimit(const char* hierarchyRoot, const char* selfGroups);
[[noreturn]] void ExitProcess(int exitStatus);

}  // namespace posix

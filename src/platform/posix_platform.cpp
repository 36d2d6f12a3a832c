// The operating-system seam on POSIX: files with advisory exclusive locks, standard input and
// output as the console, standard error as the message box.
#include "platform/posix_platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace posix {

static int lastError() { return errno != 0 ? errno : EIO; }

// Takes the exclusive lock of an open descriptor without waiting. Exclusive use between openers
// is an advisory lock: each open has its own lock, so a second open of the same file in this
// process conflicts exactly as one in another process does.
static int lockExclusive(int descriptor, bool& inUse) {
  inUse = false;
  for (;;) {
    if (flock(descriptor, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      inUse = true;
      return 0;
    }
    return lastError();
  }
}

// A missing file is told apart from a missing folder on its path, which is another failure.
static OpenFailure reasonOf(const char* name, int osError) {
  // No POSIX call reports running out of search handles, so NoSearchHandles never arises here.
  if (osError != ENOENT) return OpenFailure::Other;
  const char* slash = std::strrchr(name, '/');
  if (slash == nullptr || slash == name) return OpenFailure::NotFound;
  char folder[4096];
  size_t length = size_t(slash - name);
  if (length >= sizeof folder) return OpenFailure::Other;
  std::memcpy(folder, name, length);
  folder[length] = 0;
  struct stat status;
  return stat(folder, &status) == 0 && S_ISDIR(status.st_mode) ? OpenFailure::NotFound
                                                               : OpenFailure::Other;
}

int OpenFile(const char* name, bool mustExist, File& file, OpenFailure& failure) {
  file = platform::kNoFile;
  failure = OpenFailure::None;
  int flags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (!mustExist) flags |= O_CREAT;
  int descriptor;
  do descriptor = open(name, flags, 0666);
  while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) {
    int osError = lastError();
    failure = mustExist ? reasonOf(name, osError) : OpenFailure::Other;
    return osError;
  }
  // Only regular files are units: a device, a pipe or a directory would hang or mislead.
  struct stat status;
  int statError = fstat(descriptor, &status) != 0 ? lastError() : 0;
  if (statError != 0 || !S_ISREG(status.st_mode)) {
    int osError = statError != 0 ? statError : S_ISDIR(status.st_mode) ? EISDIR : ENODEV;
    close(descriptor);
    failure = OpenFailure::Other;
    return osError;
  }
  bool inUse = false;
  if (int osError = lockExclusive(descriptor, inUse); osError != 0 || inUse) {
    close(descriptor);
    failure = inUse ? OpenFailure::InUse : OpenFailure::Other;
    return inUse ? EWOULDBLOCK : osError;
  }
  int statusFlags = fcntl(descriptor, F_GETFL);
  if (statusFlags >= 0) (void)fcntl(descriptor, F_SETFL, statusFlags & ~O_NONBLOCK);
  file = FileOf(descriptor);
  return 0;
}

int OpenShared(const char* name, File& file) {
  file = platform::kNoFile;
  int descriptor;
  do descriptor = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return lastError();
  struct stat status;
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(descriptor);
    return ENODEV;
  }
  file = FileOf(descriptor);
  return 0;
}

int ProbeInUse(const char* name, bool& inUse) {
  inUse = false;
  int descriptor;
  do descriptor = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return lastError();
  int osError = lockExclusive(descriptor, inUse);
  close(descriptor);  // releases the probe's own lock, if it got one
  return osError;
}

int RemoveFile(const char* name) { return unlink(name) == 0 ? 0 : lastError(); }

int FileIdOf(const char* name, FileId& id) {
  struct stat status;
  if (stat(name, &status) != 0) return lastError();
  id.device = uint64_t(status.st_dev);
  id.inode = uint64_t(status.st_ino);
  return 0;
}

// Writes every byte through one descriptor: at offset with pwrite, or where a stream stands.
static int writeAll(int descriptor, int64_t offset, const void* bytes, size_t byteCount) {
  const char* next = static_cast<const char*>(bytes);
  while (byteCount > 0) {
    ssize_t written = offset < 0 ? write(descriptor, next, byteCount)
                                 : pwrite(descriptor, next, byteCount, off_t(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return lastError();
    if (written == 0) return ENOSPC;
    next += written;
    byteCount -= size_t(written);
    if (offset >= 0) offset += written;
  }
  return 0;
}

int WriteAt(File file, int64_t offset, const void* bytes, size_t byteCount) {
  return writeAll(DescriptorOf(file), offset, bytes, byteCount);
}

int Truncate(File file, int64_t length) {
  struct stat status;
  if (fstat(DescriptorOf(file), &status) != 0) return lastError();
  if (int64_t(status.st_size) <= length) return 0;
  for (;;) {
    if (ftruncate(DescriptorOf(file), off_t(length)) == 0) return 0;
    if (errno != EINTR) return lastError();
  }
}

int ReadAt(File file, int64_t offset, unsigned char* bytes, size_t capacity, size_t& byteCount) {
  byteCount = 0;
  for (;;) {
    ssize_t got = offset < 0 ? read(DescriptorOf(file), bytes, capacity)
                             : pread(DescriptorOf(file), bytes, capacity, off_t(offset));
    if (got >= 0) {
      byteCount = size_t(got);
      return 0;
    }
    if (errno != EINTR) return lastError();
  }
}

int FileSize(File file, int64_t& byteCount) {
  struct stat status;
  if (fstat(DescriptorOf(file), &status) != 0) return lastError();
  byteCount = int64_t(status.st_size);
  return 0;
}

int Close(File file) {
  // The descriptor is gone after close even when it reports EINTR, so it is never retried.
  if (close(DescriptorOf(file)) == 0) return 0;
  return errno == EINTR ? 0 : lastError();
}

int ConsoleHandle(bool output, File& file, bool& interactive) {
  int descriptor = output ? STDOUT_FILENO : STDIN_FILENO;
  if (fcntl(descriptor, F_GETFD) < 0) return lastError();
  file = FileOf(descriptor);
  interactive = isatty(descriptor) == 1;
  return 0;
}

// A terminal program already has its console; there is none to create.
bool CreateConsole() { return false; }
void ReleaseConsole() {}

// A terminal has no foreground to bring a box to.
void ShowMessageBox(const char* caption, const char* text, size_t textLength, bool /*toForeground*/) {
  // On a terminal the console's last line waits for its line end: the box starts a line of its own.
  if (isatty(STDERR_FILENO) == 1) (void)writeAll(STDERR_FILENO, -1, "\n", 1);
  (void)writeAll(STDERR_FILENO, -1, caption, std::strlen(caption));
  (void)writeAll(STDERR_FILENO, -1, "\n", 1);
  if (textLength > 0) (void)writeAll(STDERR_FILENO, -1, text, textLength);
  if (textLength > 0 && text[textLength - 1] != '\n') (void)writeAll(STDERR_FILENO, -1, "\n", 1);
  if (isatty(STDIN_FILENO) != 1) return;
  // The box is dismissed by Enter on the terminal.
  char ignored;
  for (;;) {
    ssize_t got = read(STDIN_FILENO, &ignored, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || ignored == '\n') return;
  }
}

size_t GetEnvironment(const char* name, char* value, size_t capacity) {
  const char* found = std::getenv(name);
  if (found == nullptr) return 0;
  size_t length = std::strlen(found);
  if (length < capacity) std::memcpy(value, found, length + 1);
  return length;
}

static uint64_t cgroupLimit(const char* path) {
  std::FILE* stream = std::fopen(path, "r");
  if (stream == nullptr) return UINT64_MAX;
  unsigned long long limit = 0;
  bool known = std::fscanf(stream, "%llu", &limit) == 1;  // "max" reads as no limit
  std::fclose(stream);
  return known ? uint64_t(limit) : UINT64_MAX;
}

uint64_t AllocatableBytes() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageBytes = sysconf(_SC_PAGESIZE);
  uint64_t bytes = pages > 0 && pageBytes > 0 ? uint64_t(pages) * uint64_t(pageBytes) : UINT64_MAX;
  // A container's memory limit is what the out-of-memory killer enforces.
  uint64_t groupLimit = cgroupLimit("/sys/fs/cgroup/memory.max");
  if (groupLimit < bytes) bytes = groupLimit;
  groupLimit = cgroupLimit("/sys/fs/cgroup/memory/memory.limit_in_bytes");
  if (groupLimit < bytes) bytes = groupLimit;
  const int limits[] = {RLIMIT_AS, RLIMIT_DATA};
  for (int resource : limits) {
    struct rlimit limit;
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        uint64_t(limit.rlim_cur) < bytes)
      bytes = uint64_t(limit.rlim_cur);
  }
  return bytes;
}

void AdviseLargeArray(void* start, size_t byteCount) {
#ifdef MADV_HUGEPAGE
  // Only whole large pages inside the array can be backed so; the advice covers those.
  constexpr uintptr_t kLargePageBytes = uintptr_t(2) << 20;
  uintptr_t first = (uintptr_t(start) + kLargePageBytes - 1) & ~(kLargePageBytes - 1);
  uintptr_t last = (uintptr_t(start) + byteCount) & ~(kLargePageBytes - 1);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)start;
  (void)byteCount;
#endif
}

void RaiseOpenFileLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

void SetUpProcess() {
  RaiseOpenFileLimit();
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

void SetUpThread() {
#if defined(__x86_64__) || defined(__i386__)
  // Precision control 64 bits (bits 8-9 set), rounding to nearest (bits 10-11 clear), every
  // exception masked: the state the long double steps of the point count and interpolation need.
  unsigned short controlWord = 0;
  __asm__ volatile("fnstcw %0" : "=m"(controlWord));
  controlWord = (unsigned short)((controlWord & ~0x0F00u) | 0x0300u | 0x003Fu);
  __asm__ volatile("fldcw %0" : : "m"(controlWord));
#endif
}

int UsableCpuCount() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int count = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  return count > 0 ? count : 1;
}

void ExitProcess(int exitStatus) { _exit(exitStatus); }

}  // namespace posix

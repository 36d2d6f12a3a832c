// The operating-system seam on POSIX: files with advisory exclusive locks, standard input and
// output as the console, standard error as the message box, signals as interrupt requests.
#include "platform/posix_platform.h"
#include "platform/x87_precision.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>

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

// Why an existing file is not opened as a unit, or 0. Only regular files are units: a device, a
// pipe or a directory would hang, mislead or be lost. A file without any write permission is
// read-only whoever runs the program, the superuser included.
static int refusal(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return EISDIR;
  if (!S_ISREG(status.st_mode)) return ENODEV;
  if ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return EACCES;
  return 0;
}

// Whether an open file lies on one of the kernel's own file systems (/proc, /sys and the like),
// whose files look regular but are the system's controls, not stored bytes.
static bool onKernelFileSystem(int descriptor) {
#ifdef __linux__
  struct statfs system;
  if (fstatfs(descriptor, &system) != 0) return false;
  const unsigned long kernelSystems[] = {
      0x9fa0,        // proc
      0x62656572,    // sysfs
      0x64626720,    // debugfs
      0x74726163,    // tracefs
      0x27e0eb,      // cgroup
      0x63677270,    // cgroup2
      0x73636673,    // securityfs
      0x62656570,    // configfs
      0xcafe4a11,    // bpf
      0xde5e81e4,    // efivarfs
      0x6165676c,    // pstore
  };
  for (unsigned long type : kernelSystems)
    if ((unsigned long)system.f_type == type) return true;
#else
  (void)descriptor;
#endif
  return false;
}

// Opens without waiting: a pipe without a writer, or a device, never holds the open.
static int openNoWait(const char* name, int flags, mode_t mode = 0) {
  int descriptor;
  do descriptor = open(name, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
  while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

static void clearNoWait(int descriptor) {
  int statusFlags = fcntl(descriptor, F_GETFL);
  if (statusFlags >= 0) (void)fcntl(descriptor, F_SETFL, statusFlags & ~O_NONBLOCK);
}

// Whether name leads to the open file now.
static bool nameLeadsTo(const char* name, int descriptor) {
  struct stat named, opened;
  return stat(name, &named) == 0 && fstat(descriptor, &opened) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// Ends a failed open: closes the descriptor and gives the reason.
static int fail(int descriptor, OpenFailure reason, int osError, OpenFailure& failure) {
  if (descriptor >= 0) close(descriptor);
  failure = reason;
  return osError;
}

// Takes the lock of a file just opened; on failure the descriptor is closed.
static int lockOpened(int descriptor, OpenFailure& failure) {
  bool inUse = false;
  if (int osError = lockExclusive(descriptor, inUse); osError != 0) return fail(descriptor, OpenFailure::Other, osError, failure);
  if (inUse) return fail(descriptor, OpenFailure::InUse, EWOULDBLOCK, failure);
  return 0;
}

int OpenFile(const char* name, bool mustExist, File& file, OpenFailure& failure) {
  file = platform::kNoFile;
  failure = OpenFailure::None;
  // What the name refers to is looked at before it is opened: opening a device may act on it.
  struct stat status;
  if (stat(name, &status) == 0) {
    if (int osError = refusal(status); osError != 0) return fail(-1, OpenFailure::Other, osError, failure);
  }
  int descriptor = openNoWait(name, mustExist ? O_RDWR : O_RDWR | O_CREAT, 0666);
  if (descriptor < 0) {
    int osError = lastError();
    return fail(-1, mustExist ? reasonOf(name, osError) : OpenFailure::Other, osError, failure);
  }
  if (fstat(descriptor, &status) != 0) return fail(descriptor, OpenFailure::Other, lastError(), failure);
  if (int osError = refusal(status); osError != 0 && (mustExist || osError != EACCES))
    return fail(descriptor, OpenFailure::Other, osError, failure);
  if (onKernelFileSystem(descriptor)) return fail(descriptor, OpenFailure::Other, ENODEV, failure);
  if (int osError = lockOpened(descriptor, failure); osError != 0) return osError;
  clearNoWait(descriptor);
  file = FileOf(descriptor);
  return 0;
}

// A claim locks the old file before anything is deleted; a new file is created exclusively,
// locked and found under the name again. Another opener that follows these steps can neither
// delete a file this run has nor have this run write into a file that it deleted.
int ClaimNameWith(const char* name, File& claim, bool& created, OpenFailure& failure,
                  RemoveFunction remove) {
  claim = platform::kNoFile;
  created = false;
  failure = OpenFailure::None;
  struct stat status;
  if (stat(name, &status) == 0) {
    if (int osError = refusal(status); osError != 0) return fail(-1, OpenFailure::Other, osError, failure);
    int old = openNoWait(name, O_RDWR);
    if (old < 0) {
      int osError = lastError();   // gone meanwhile: another opener took it away
      return fail(-1, osError == ENOENT ? OpenFailure::InUse : OpenFailure::Other, osError, failure);
    }
    if (fstat(old, &status) != 0) return fail(old, OpenFailure::Other, lastError(), failure);
    if (int osError = refusal(status); osError != 0) return fail(old, OpenFailure::Other, osError, failure);
    if (onKernelFileSystem(old)) return fail(old, OpenFailure::Other, ENODEV, failure);
    if (int osError = lockOpened(old, failure); osError != 0) return osError;
    if (!nameLeadsTo(name, old)) return fail(old, OpenFailure::InUse, EWOULDBLOCK, failure);
    clearNoWait(old);
    claim = FileOf(old);
    return 0;
  }
  if (errno != ENOENT) return fail(-1, OpenFailure::Other, lastError(), failure);
  if (lstat(name, &status) == 0 && S_ISLNK(status.st_mode))
    (void)remove(name);   // a dangling link goes like a file: an exclusive create would refuse it
  int fresh = openNoWait(name, O_RDWR | O_CREAT | O_EXCL, 0666);
  if (fresh < 0) {
    int osError = lastError();   // a file that appeared meanwhile belongs to another opener
    return fail(-1, osError == EEXIST ? OpenFailure::InUse : OpenFailure::Other, osError, failure);
  }
  if (int osError = lockOpened(fresh, failure); osError != 0) return osError;
  if (!nameLeadsTo(name, fresh)) return fail(fresh, OpenFailure::InUse, EWOULDBLOCK, failure);
  clearNoWait(fresh);
  claim = FileOf(fresh);
  created = true;
  return 0;
}

int ClaimName(const char* name, File& claim, bool& created, OpenFailure& failure) {
  return ClaimNameWith(name, claim, created, failure, RemoveFile);
}

int ReplaceClaimedWith(const char* name, File claim, bool created, File& file, File& retired,
                       OpenFailure& failure, RemoveFunction remove) {
  file = platform::kNoFile;
  retired = platform::kNoFile;
  failure = OpenFailure::None;
  if (created) {
    file = claim;   // new and empty already
    return 0;
  }
  const int old = DescriptorOf(claim);
  if (!nameLeadsTo(name, old)) return fail(old, OpenFailure::InUse, EWOULDBLOCK, failure);
  if (remove(name) != 0) {
    // A failed deletion is no error by itself: the old file is the unit's, cut at its first record.
    file = claim;
    return 0;
  }
  int fresh = openNoWait(name, O_RDWR | O_CREAT | O_EXCL, 0666);
  if (fresh < 0) {
    int osError = lastError();   // a file that appeared meanwhile belongs to another opener
    return fail(old, osError == EEXIST ? OpenFailure::InUse : OpenFailure::Other, osError, failure);
  }
  if (int osError = lockOpened(fresh, failure); osError != 0) {
    close(old);
    return osError;
  }
  if (!nameLeadsTo(name, fresh)) {
    close(old);
    return fail(fresh, OpenFailure::InUse, EWOULDBLOCK, failure);
  }
  clearNoWait(fresh);
  file = FileOf(fresh);
  // Closing the deleted file is what frees its space, long for a large one: the caller may do it
  // elsewhere.
  retired = claim;
  return 0;
}

int ReplaceClaimed(const char* name, File claim, bool created, File& file, File& retired,
                   OpenFailure& failure) {
  return ReplaceClaimedWith(name, claim, created, file, retired, failure, RemoveFile);
}

void ReleaseClaim(const char* name, File claim, bool created) {
  // A file the claim created goes again, while it is still locked and still the name's.
  if (created && nameLeadsTo(name, DescriptorOf(claim))) (void)unlink(name);
  (void)close(DescriptorOf(claim));
}

int HoldFile(File file, File& holder) {
  // A duplicate shares the open file and its lock, which lasts while any duplicate is open.
  holder = platform::kNoFile;
  int duplicate = fcntl(DescriptorOf(file), F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return lastError();
  holder = FileOf(duplicate);
  return 0;
}

int OpenReplacingWith(const char* name, File& file, File& retired, OpenFailure& failure,
                      RemoveFunction remove) {
  file = platform::kNoFile;
  retired = platform::kNoFile;
  File claim = platform::kNoFile;
  bool created = false;
  if (int osError = ClaimNameWith(name, claim, created, failure, remove); osError != 0) return osError;
  return ReplaceClaimedWith(name, claim, created, file, retired, failure, remove);
}

int OpenReplacing(const char* name, File& file, File& retired, OpenFailure& failure) {
  return OpenReplacingWith(name, file, retired, failure, RemoveFile);
}

void CloseRemoved(File file) { (void)close(DescriptorOf(file)); }

int OpenShared(const char* name, File& file) {
  file = platform::kNoFile;
  struct stat status;
  if (stat(name, &status) != 0) return lastError();
  if (!S_ISREG(status.st_mode)) return ENODEV;
  int descriptor = openNoWait(name, O_RDONLY);
  if (descriptor < 0) return lastError();
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(descriptor);
    return ENODEV;
  }
  clearNoWait(descriptor);
  file = FileOf(descriptor);
  return 0;
}

int RemoveFile(const char* name) { return unlink(name) == 0 ? 0 : lastError(); }

int RenameFile(const char* from, const char* to, bool replace) {
  if (replace) return rename(from, to) == 0 ? 0 : lastError();
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return lastError();
  // A file system without the exclusive rename: a hard link refuses an existing name as well.
  if (link(from, to) != 0) return lastError();
  (void)unlink(from);
  return 0;
}

int FileIdOf(const char* name, FileId& id) {
  struct stat status;
  if (stat(name, &status) != 0) return lastError();
  id.device = uint64_t(status.st_dev);
  id.inode = uint64_t(status.st_ino);
  return 0;
}

int StandardFileId(int stream, FileId& id) {
  struct stat status;
  if (fstat(stream, &status) != 0) return lastError();
  if (!S_ISREG(status.st_mode)) return ENODEV;
  id.device = uint64_t(status.st_dev);
  id.inode = uint64_t(status.st_ino);
  return 0;
}

// The one state a signal handler can reach is global: the count of interrupt requests, when the
// first came and whether the run has seen it, lock-free atomics that the run polls.
static std::atomic<int> interruptRequests{0};
static std::atomic<int64_t> firstRequestTime{0};   // CLOCK_MONOTONIC nanoseconds, 0: not yet noted
static std::atomic<bool> requestSeen{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

// Requests closer together than this are one request.
constexpr int64_t kTogetherNanoseconds = 1000000000;

static int64_t monotonicNanoseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);   // safe in a signal handler
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool InterruptRequested() {
  if (interruptRequests.load(std::memory_order_relaxed) == 0) return false;
  requestSeen.store(true, std::memory_order_relaxed);
  return true;
}

// The first request is noted for the run to end itself at its next safe point. Supervisors send
// requests together (timeout signals the program and then its process group; a terminal signals
// every process of the group), and a user presses Ctrl-C twice: a request that comes before the
// run has seen the first one, or within about a second of it, is the same request. Only a later
// one ends the process at once, by the signal's own default action.
static void noteInterrupt(int signalNumber) {
  const int64_t now = monotonicNanoseconds();
  if (interruptRequests.fetch_add(1, std::memory_order_relaxed) == 0) {
    firstRequestTime.store(now, std::memory_order_relaxed);
    return;
  }
  const int64_t first = firstRequestTime.load(std::memory_order_relaxed);
  if (!requestSeen.load(std::memory_order_relaxed) || first == 0 || now - first < kTogetherNanoseconds)
    return;
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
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

bool IsClosedPipe(int osError) { return osError == EPIPE; }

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
  // A wait for console input does not begin once an interrupt has been requested: the request
  // that came just before it would otherwise be met only by the next line typed.
  if (offset < 0 && InterruptRequested()) return EINTR;
  for (;;) {
    ssize_t got = offset < 0 ? read(DescriptorOf(file), bytes, capacity)
                             : pread(DescriptorOf(file), bytes, capacity, off_t(offset));
    if (got >= 0) {
      byteCount = size_t(got);
      return 0;
    }
    if (errno != EINTR || InterruptRequested()) return lastError();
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

static bool sameFile(int left, int right) {
  struct stat leftStatus, rightStatus;
  return fstat(left, &leftStatus) == 0 && fstat(right, &rightStatus) == 0 &&
         leftStatus.st_dev == rightStatus.st_dev && leftStatus.st_ino == rightStatus.st_ino;
}

// Writes the text to a terminal with its control bytes shown as \xHH, so a name cannot clear the
// screen or move the cursor; the text's own CR LF line ends stay line ends.
static void writeShown(const char* text, size_t textLength) {
  static const char kHexDigits[] = "0123456789ABCDEF";
  size_t plainStart = 0;
  for (size_t index = 0; index < textLength; ++index) {
    unsigned char byte = static_cast<unsigned char>(text[index]);
    if (byte >= 0x20 && byte != 0x7F) continue;
    if (byte == '\r' && index + 1 < textLength && text[index + 1] == '\n') {
      ++index;
      continue;
    }
    (void)writeAll(STDERR_FILENO, -1, text + plainStart, index - plainStart);
    const char shown[4] = {'\\', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
    (void)writeAll(STDERR_FILENO, -1, shown, sizeof shown);
    plainStart = index + 1;
  }
  (void)writeAll(STDERR_FILENO, -1, text + plainStart, textLength - plainStart);
}

// A terminal has no foreground to bring a box to.
void ShowMessageBox(const char* caption, const char* text, size_t textLength, bool /*toForeground*/) {
  const bool waits = isatty(STDIN_FILENO) == 1;
  // Lines typed ahead (during a long sweep, or the rest of a pasted answer) do not dismiss the
  // box: they are dropped before it appears.
  if (waits) (void)tcflush(STDIN_FILENO, TCIFLUSH);
  const bool terminal = isatty(STDERR_FILENO) == 1;
  // The console's last line waits for its line end: on a terminal, or when the console output
  // goes to the same file, the box starts a line of its own.
  if (terminal || sameFile(STDOUT_FILENO, STDERR_FILENO)) (void)writeAll(STDERR_FILENO, -1, "\n", 1);
  (void)writeAll(STDERR_FILENO, -1, caption, std::strlen(caption));
  (void)writeAll(STDERR_FILENO, -1, "\n", 1);
  if (terminal) writeShown(text, textLength);
  else if (textLength > 0) (void)writeAll(STDERR_FILENO, -1, text, textLength);
  if (textLength > 0 && text[textLength - 1] != '\n') (void)writeAll(STDERR_FILENO, -1, "\n", 1);
  if (!waits) return;
  // The box is dismissed by Enter on the terminal, or by an interrupt request that comes while it
  // waits. A box that shows an interrupted run's diagnostic is not dismissed by the same request
  // again (a Ctrl-C pressed twice); a later one ends the process.
  const bool requestedBefore = InterruptRequested();
  char ignored;
  for (;;) {
    ssize_t got = read(STDIN_FILENO, &ignored, 1);
    if (got < 0 && errno == EINTR && (requestedBefore || !InterruptRequested())) continue;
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

size_t ExecutableFolder(char* folder, size_t capacity) {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  if (length <= 0 || size_t(length) >= sizeof path) return 0;
  // The folder is the path up to its last separator, which stays.
  while (length > 0 && path[length - 1] != '/') --length;
  if (length == 0 || size_t(length) >= capacity) return 0;
  std::memcpy(folder, path, size_t(length));
  folder[length] = 0;
  return size_t(length);
}

// The limit in a control group's limit file; UINT64_MAX for "max", a missing or unreadable file.
static uint64_t limitInFile(const std::string& path) {
  std::FILE* stream = std::fopen(path.c_str(), "r");
  if (stream == nullptr) return UINT64_MAX;
  unsigned long long limit = 0;
  bool known = std::fscanf(stream, "%llu", &limit) == 1;   // "max" reads as no limit
  std::fclose(stream);
  return known ? uint64_t(limit) : UINT64_MAX;
}

// A control group folder's limit, UINT64_MAX for none.
using FolderLimit = uint64_t (*)(const std::string& folder);

// The smallest limit in the group's folder and in each folder above it up to root, root included.
static uint64_t smallestOnPath(const std::string& root, const std::string& groupPath,
                               FolderLimit limitIn) {
  uint64_t smallest = limitIn(root);
  for (size_t slash = groupPath.find('/', 1); ; slash = groupPath.find('/', slash + 1)) {
    std::string folder = groupPath.substr(0, slash);
    if (folder.size() > 1) {
      uint64_t limit = limitIn(root + folder);
      if (limit < smallest) smallest = limit;
    }
    if (slash == std::string::npos) break;
  }
  return smallest;
}

// The smallest limit along the process's own groups: in the unified (v2) hierarchy through
// unifiedLimit, in a v1 hierarchy of the controller (mounted at root/controller) through
// controllerLimit.
static uint64_t groupLimit(const char* hierarchyRoot, const char* selfGroups, const char* controller,
                           FolderLimit unifiedLimit, FolderLimit controllerLimit) {
  const std::string root = hierarchyRoot;
  const std::string listed = std::string(",") + controller + ",";
  uint64_t smallest = UINT64_MAX;
  // Each line is "hierarchy:controllers:path"; the unified hierarchy has number 0 and no
  // controllers, a v1 hierarchy lists its controllers.
  for (const char* line = selfGroups; *line != 0;) {
    const char* lineEnd = std::strchr(line, '\n');
    if (lineEnd == nullptr) lineEnd = line + std::strlen(line);
    const std::string entry(line, size_t(lineEnd - line));
    line = *lineEnd != 0 ? lineEnd + 1 : lineEnd;
    size_t first = entry.find(':');
    size_t second = first == std::string::npos ? first : entry.find(':', first + 1);
    if (second == std::string::npos || entry[second + 1] != '/') continue;
    const std::string hierarchy = entry.substr(0, first);
    const std::string controllers = entry.substr(first + 1, second - first - 1);
    const std::string groupPath = entry.substr(second + 1);
    uint64_t limit = UINT64_MAX;
    if (hierarchy == "0" && controllers.empty()) {
      limit = smallestOnPath(root, groupPath, unifiedLimit);
    } else if (("," + controllers + ",").find(listed) != std::string::npos) {
      limit = smallestOnPath(root + "/" + controller, groupPath, controllerLimit);
    }
    if (limit < smallest) smallest = limit;
  }
  return smallest;
}

uint64_t GroupMemoryLimit(const char* hierarchyRoot, const char* selfGroups) {
  return groupLimit(
      hierarchyRoot, selfGroups, "memory",
      [](const std::string& folder) { return limitInFile(folder + "/memory.max"); },
      [](const std::string& folder) { return limitInFile(folder + "/memory.limit_in_bytes"); });
}

// CPUs a quota of quota microseconds per period allows, rounded up; UINT64_MAX for none.
static uint64_t cpusOfQuota(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return UINT64_MAX;
  return uint64_t((quota + period - 1) / period);
}

uint64_t GroupCpuLimit(const char* hierarchyRoot, const char* selfGroups) {
  return groupLimit(
      hierarchyRoot, selfGroups, "cpu",
      [](const std::string& folder) {
        // "quota period", or "max period" for none.
        std::FILE* stream = std::fopen((folder + "/cpu.max").c_str(), "r");
        if (stream == nullptr) return UINT64_MAX;
        long long quota = 0, period = 0;
        bool known = std::fscanf(stream, "%lld %lld", &quota, &period) == 2;
        std::fclose(stream);
        return known ? cpusOfQuota(quota, period) : UINT64_MAX;
      },
      [](const std::string& folder) {
        // A quota of -1 is none.
        uint64_t period = limitInFile(folder + "/cpu.cfs_period_us");
        std::FILE* stream = std::fopen((folder + "/cpu.cfs_quota_us").c_str(), "r");
        if (stream == nullptr || period == UINT64_MAX) {
          if (stream != nullptr) std::fclose(stream);
          return UINT64_MAX;
        }
        long long quota = 0;
        bool known = std::fscanf(stream, "%lld", &quota) == 1;
        std::fclose(stream);
        return known ? cpusOfQuota(quota, (long long)period) : UINT64_MAX;
      });
}

// The contents of /proc/self/cgroup, or the roots of both hierarchies when it cannot be read.
static void readSelfGroups(char (&selfGroups)[65536]) {
  std::strcpy(selfGroups, "0::/\n1:memory:/\n2:cpu:/\n");
  if (std::FILE* stream = std::fopen("/proc/self/cgroup", "r"); stream != nullptr) {
    size_t length = std::fread(selfGroups, 1, sizeof selfGroups - 1, stream);
    std::fclose(stream);
    if (length > 0) selfGroups[length] = 0;
  }
}

uint64_t AllocatableBytes() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageBytes = sysconf(_SC_PAGESIZE);
  uint64_t bytes = pages > 0 && pageBytes > 0 ? uint64_t(pages) * uint64_t(pageBytes) : UINT64_MAX;
  // The memory limit of the process's own control group, and of every group above it, is what
  // the out-of-memory killer enforces.
  char selfGroups[65536];
  readSelfGroups(selfGroups);
  uint64_t memoryLimit = GroupMemoryLimit("/sys/fs/cgroup", selfGroups);
  if (memoryLimit < bytes) bytes = memoryLimit;
  const int limits[] = {RLIMIT_AS, RLIMIT_DATA};
  for (int resource : limits) {
    struct rlimit limit;
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        uint64_t(limit.rlim_cur) < bytes)
      bytes = uint64_t(limit.rlim_cur);
  }
  return bytes;
}

// The descriptors in use below end: on Linux the entries of /proc/self/fd (but the one that
// lists them), elsewhere each number looked at in turn.
static uint64_t descriptorsInUse(uint64_t end) {
#ifdef __linux__
  if (DIR* listing = opendir("/proc/self/fd")) {
    uint64_t count = 0;
    while (const struct dirent* entry = readdir(listing))
      if (entry->d_name[0] != '.') ++count;
    closedir(listing);
    return count > 0 ? count - 1 : 0;
  }
#endif
  uint64_t count = 0;
  for (uint64_t descriptor = 0; descriptor < end; ++descriptor)
    if (fcntl(int(descriptor), F_GETFD) != -1) ++count;
  return count;
}

uint64_t OpenableFileCount() {
  // A descriptor's number stays below the soft limit. Numbers beyond the first 65536 are not
  // looked at one by one: they are counted as taken, which only ever tells of fewer.
  constexpr uint64_t kLookedAt = uint64_t(1) << 16;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const uint64_t numbers = limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t(limit.rlim_cur);
  const uint64_t counted = numbers < kLookedAt ? numbers : kLookedAt;
  const uint64_t inUse = descriptorsInUse(counted);
  return inUse < counted ? counted - inUse : 0;
}

int FreeSpaceOf(File file, uint64_t& byteCount) {
  byteCount = 0;
  struct statvfs system;
  if (fstatvfs(DescriptorOf(file), &system) != 0) return lastError();
  const uint64_t blockBytes = system.f_frsize != 0 ? system.f_frsize : system.f_bsize;
  const uint64_t blocks = uint64_t(system.f_bavail);
  byteCount = blockBytes != 0 && blocks > UINT64_MAX / blockBytes ? UINT64_MAX : blocks * blockBytes;
  return 0;
}

int FreeEntriesOf(File file, uint64_t& entryCount) {
  entryCount = 0;
  struct statvfs system;
  if (fstatvfs(DescriptorOf(file), &system) != 0) return lastError();
  // A file system that counts no entries at all (f_files 0) has no limit on them.
  entryCount = system.f_files == 0 ? UINT64_MAX : uint64_t(system.f_favail);
  return 0;
}

void ReleasePages(void* start, size_t byteCount) {
  const long pageBytes = sysconf(_SC_PAGESIZE);
  if (pageBytes <= 0) return;
  const uintptr_t page = uintptr_t(pageBytes);
  const uintptr_t first = (uintptr_t(start) + page - 1) & ~(page - 1);
  const uintptr_t last = (uintptr_t(start) + byteCount) & ~(page - 1);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void RaiseOpenFileLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

void SetUpProcess() {
  SetUpThread();   // the thread that runs the run
  // A run starts with no request.
  interruptRequests.store(0, std::memory_order_relaxed);
  firstRequestTime.store(0, std::memory_order_relaxed);
  requestSeen.store(false, std::memory_order_relaxed);
  RaiseOpenFileLimit();
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  // No restart: a wait for console input ends at the request, and the run sees it.
  // One request is noted at a time: the others wait while the handler runs.
  struct sigaction action = {};
  action.sa_handler = noteInterrupt;
  sigemptyset(&action.sa_mask);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, signalNumber);
  action.sa_flags = 0;
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) (void)sigaction(signalNumber, &action, nullptr);
}

void SetUpThread() { platform::SetX87ExtendedPrecision(); }

int UsableCpuCount() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int count = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  // A CPU quota on the process's group lets it run no more threads at once than it allows.
  char selfGroups[65536];
  readSelfGroups(selfGroups);
  uint64_t quotaCpus = GroupCpuLimit("/sys/fs/cgroup", selfGroups);
  if (quotaCpus < uint64_t(count)) count = int(quotaCpus);
  return count > 0 ? count : 1;
}

void ExitProcess(int exitStatus) { _exit(exitStatus); }

}  // namespace posix

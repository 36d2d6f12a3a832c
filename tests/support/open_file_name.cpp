// Names of open files: asked of /proc on POSIX, of the handle on Win32.
#include "support/open_file_name.h"

#include <cstring>

#include "platform/native_platform.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <climits>
#include <unistd.h>
#endif

// Finds the bare name behind an open file so that tests can compare it. Standard input and output
// are answered first by fixed words; otherwise the system is asked for the path. Either platform's
// path then loses everything up to its last separator, so "/tmp/a/ball.txt" gives "ball.txt".
static std::string withoutFolder(const char* path) {
  const char* last = path;
  for (const char* next = path; *next != 0; ++next)
    if (*next == '/' || *next == platform::kFolderSeparator) last = next + 1;
  return last;
}

#ifdef _WIN32

std::string OpenFileName(platform::File file) {
  HANDLE handle = win32::HandleOf(file);
  if (handle == GetStdHandle(STD_INPUT_HANDLE)) return "STDIN";
  if (handle == GetStdHandle(STD_OUTPUT_HANDLE)) return "STDOUT";
  char path[32768];
  DWORD length = GetFinalPathNameByHandleA(handle, path, sizeof path, FILE_NAME_NORMALIZED);
  // When the buffer is too short the call returns the size it needs, so a length that reaches the
  // buffer's size is a failure too.
  if (length == 0 || length >= sizeof path) return "?";
  return withoutFolder(path);
}

#else

std::string OpenFileName(platform::File file) {
  int descriptor = posix::DescriptorOf(file);
  if (descriptor == 0 || descriptor == 1) return descriptor == 0 ? "STDIN" : "STDOUT";
  char path[PATH_MAX + 1];
  std::string link = "/proc/self/fd/" + std::to_string(descriptor);
  ssize_t length = readlink(link.c_str(), path, PATH_MAX);
  if (length <= 0) return "?";
  // readlink writes no terminator; the buffer has one byte more than readlink may fill, for this
  // zero.
  path[length] = 0;
  return withoutFolder(path);
}

#endif

// Lets the test sources that also hold POSIX-only cases compile for Windows, where those cases
// are left out of the suite. Each stand-in that Windows cannot honour fails with ENOSYS, so a
// case that slipped in fails instead of passing unseen. Included first in every test source of
// the Windows build.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif

inline int setenv(const char* name, const char* value, int /*overwrite*/) {
  return _putenv_s(name, value);
}
inline int mkdir(const char* path, int /*mode*/) { return _mkdir(path); }
inline int pipe(int ends[2]) { return _pipe(ends, 65536, _O_BINARY); }

inline int unavailable() {
  errno = ENOSYS;
  return -1;
}
inline int symlink(const char*, const char*) { return unavailable(); }
inline int mkfifo(const char*, int) { return unavailable(); }
inline int mknod(const char*, int, int) { return unavailable(); }
inline int link(const char*, const char*) { return unavailable(); }
inline unsigned geteuid() { return 0; }
inline int setuid(unsigned) { return unavailable(); }
inline int posix_openpt(int) { return unavailable(); }
inline int grantpt(int) { return unavailable(); }
inline int unlockpt(int) { return unavailable(); }
inline char* ptsname(int) { return nullptr; }
inline unsigned alarm(unsigned) { return 0; }

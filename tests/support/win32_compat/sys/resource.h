// Resource limits do not exist on Windows: the stand-ins fail (see posix_compat.h).
#pragma once

#include <cstdint>

using rlim_t = uint64_t;
struct rlimit {
  rlim_t rlim_cur;
  rlim_t rlim_max;
};
constexpr int RLIMIT_AS = 9;
constexpr int RLIMIT_DATA = 2;
constexpr int RLIMIT_NOFILE = 7;
constexpr int RLIMIT_FSIZE = 1;
constexpr rlim_t RLIM_INFINITY = ~rlim_t(0);

inline int getrlimit(int, struct rlimit* limit) {
  *limit = {0, 0};
  return unavailable();
}
inline int setrlimit(int, const struct rlimit*) { return unavailable(); }

// Advisory locks do not exist on Windows: the stand-in fails (see posix_compat.h).
#pragma once

constexpr int LOCK_SH = 1;
constexpr int LOCK_EX = 2;
constexpr int LOCK_NB = 4;
constexpr int LOCK_UN = 8;

inline int flock(int, int) { return unavailable(); }

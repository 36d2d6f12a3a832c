// The implementation of the seam for the system the build targets, as namespace native: Win32
// on Windows, POSIX elsewhere. The program's forwarders and the tests' fake both bind to it.
#pragma once

#ifdef _WIN32
#include "platform/win32_platform.h"
namespace native = win32;
#else
#include "platform/posix_platform.h"
namespace native = posix;
#endif

// Device numbers for the POSIX-only cases that make device nodes; they are left out on Windows.
#pragma once

#define makedev(major, minor) (((major) << 8) | (minor))

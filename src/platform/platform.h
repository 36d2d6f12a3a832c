// The operating-system seam: the few file, console, memory and process operations the program
// needs, listed in operations.def. The program binds these to the real system at link time
// (platform_forward.cpp); tests bind them to a fake that can fail any chosen call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// An open file or console handle. Only the platform looks inside: a descriptor on POSIX, a
// handle on Win32.
struct File {
  intptr_t value = -1;
  friend bool operator==(File, File) = default;
};
constexpr File kNoFile{};

// What separates the folders of a search path such as PATH, and what joins a folder to a name.
#ifdef _WIN32
constexpr char kSearchPathSeparator = ';';
constexpr char kFolderSeparator = '\\';
#else
constexpr char kSearchPathSeparator = ':';
constexpr char kFolderSeparator = '/';
#endif

// The offset that WriteAt takes for a console or a stream, written where it stands.
constexpr int64_t kStreamPosition = -1;

// What ReadAt gives, in place of a system error code, when a line typed at an interactive
// console holds a character that the system cannot hand over in the single-byte code page it
// takes file names in (on Win32 the ANSI code page; a POSIX console hands over bytes).
constexpr int kUnrepresentableInput = -1;

// Why an open failed, as far as the program tells reasons apart.
enum class OpenFailure { None, NotFound, InUse, NoSearchHandles, Other };

// Identity of a file on disk, whatever spelling of its name reaches it.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
};

// The operations, each with its contract, are listed in operations.def.
#define PLATFORM_OPERATION(kind, result, name, parameters, arguments) result name parameters;
#include "platform/operations.def"
#undef PLATFORM_OPERATION

}  // namespace platform

// The body of a forwarder that hands an operation's call on: PLATFORM_FORWARD(kind, call), kind
// as the operation's entry gives it.
#define PLATFORM_FORWARD(kind, call) PLATFORM_FORWARD_##kind(call)
#define PLATFORM_FORWARD_value(call) return call;
#define PLATFORM_FORWARD_end(call) call;

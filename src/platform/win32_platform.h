// The Win32 implementation of the operating-system seam; platform_forward.cpp binds it in the
// program and the tests' fake platform forwards to it.
#pragma once

#include "platform/platform.h"

namespace win32 {

using platform::File;
using platform::FileId;
using platform::OpenFailure;

// The system handle inside a File, and the File of a handle.
inline void* HandleOf(File file) { return reinterpret_cast<void*>(file.value); }
inline File FileOf(void* handle) { return File{reinterpret_cast<intptr_t>(handle)}; }

#define PLATFORM_OPERATION(kind, result, name, parameters, arguments) result name parameters;
#include "platform/operations.def"
#undef PLATFORM_OPERATION

// OpenReplacing with the deletion it uses: RemoveFile in the program; the tests' platform passes
// one that can fail on demand.
using RemoveFunction = int (*)(const char* name);
[[nodiscard]] int OpenReplacingWith(const char* name, File& file, File& retired,
                                    OpenFailure& failure, RemoveFunction remove);
// ClaimName and ReplaceClaimed with the deletion they use, as OpenReplacingWith.
[[nodiscard]] int ClaimNameWith(const char* name, File& claim, bool& created, OpenFailure& failure,
                                RemoveFunction remove);
[[nodiscard]] int ReplaceClaimedWith(const char* name, File claim, bool created, File& file,
                                     File& retired, OpenFailure& failure, RemoveFunction remove);

}  // namespace win32

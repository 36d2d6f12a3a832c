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

[[nodiscard]] int OpenFile(const char* name, bool mustExist, File& file, OpenFailure& failure);
[[nodiscard]] int OpenShared(const char* name, File& file);
[[nodiscard]] int ProbeInUse(const char* name, bool& inUse);
// The deletion that OpenReplacing uses: RemoveFile in the program; the tests' platform passes
// one that can fail on demand.
using RemoveFunction = int (*)(const char* name);
[[nodiscard]] int OpenReplacing(const char* name, File& file, File& retired, OpenFailure& failure,
                                RemoveFunction remove);
[[nodiscard]] int StandardFileId(int stream, FileId& id);
[[nodiscard]] int RemoveFile(const char* name);
[[nodiscard]] int RenameFile(const char* from, const char* to, bool replace);
[[nodiscard]] int FileIdOf(const char* name, FileId& id);
[[nodiscard]] int WriteAt(File file, int64_t offset, const void* bytes, size_t byteCount);
[[nodiscard]] int Truncate(File file, int64_t length);
void CloseRemoved(File file);
[[nodiscard]] int ReadAt(File file, int64_t offset, unsigned char* bytes, size_t capacity,
                         size_t& byteCount);
[[nodiscard]] int FileSize(File file, int64_t& byteCount);
[[nodiscard]] int Close(File file);
[[nodiscard]] int ConsoleHandle(bool output, File& file, bool& interactive);
bool CreateConsole();
void ReleaseConsole();
void ShowMessageBox(const char* caption, const char* text, size_t textLength, bool toForeground);
[[nodiscard]] size_t GetEnvironment(const char* name, char* value, size_t capacity);
uint64_t AllocatableBytes();
void AdviseLargeArray(void* start, size_t byteCount);
void RaiseOpenFileLimit();
void SetUpProcess();
bool InterruptRequested();
void SetUpThread();
int UsableCpuCount();
[[noreturn]] void ExitProcess(int exitStatus);

}  // namespace win32

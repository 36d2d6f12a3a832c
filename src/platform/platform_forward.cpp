// Binds the program's seam to the system's implementation, one forwarder per operation. Tests
// link their fake platform in place of this file.
#include "platform/platform.h"
#include "platform/native_platform.h"

namespace platform {

int OpenFile(const char* name, bool mustExist, File& file, OpenFailure& failure) { return native::OpenFile(name, mustExist, file, failure); }
int OpenShared(const char* name, File& file) { return native::OpenShared(name, file); }
int OpenReplacing(const char* name, File& file, File& retired, OpenFailure& failure) { return native::OpenReplacing(name, file, retired, failure, native::RemoveFile); }
void CloseRemoved(File file) { native::CloseRemoved(file); }
int RemoveFile(const char* name) { return native::RemoveFile(name); }
int RenameFile(const char* from, const char* to, bool replace) { return native::RenameFile(from, to, replace); }
int FileIdOf(const char* name, FileId& id) { return native::FileIdOf(name, id); }
int StandardFileId(int stream, FileId& id) { return native::StandardFileId(stream, id); }
int WriteAt(File file, int64_t offset, const void* bytes, size_t byteCount) { return native::WriteAt(file, offset, bytes, byteCount); }
int Truncate(File file, int64_t length) { return native::Truncate(file, length); }
int ReadAt(File file, int64_t offset, unsigned char* bytes, size_t capacity, size_t& byteCount) { return native::ReadAt(file, offset, bytes, capacity, byteCount); }
int FileSize(File file, int64_t& byteCount) { return native::FileSize(file, byteCount); }
int Close(File file) { return native::Close(file); }
int ConsoleHandle(bool output, File& file, bool& interactive) { return native::ConsoleHandle(output, file, interactive); }
bool CreateConsole() { return native::CreateConsole(); }
void ReleaseConsole() { native::ReleaseConsole(); }
void ShowMessageBox(const char* caption, const char* text, size_t textLength, bool toForeground) { native::ShowMessageBox(caption, text, textLength, toForeground); }
size_t GetEnvironment(const char* name, char* value, size_t capacity) { return native::GetEnvironment(name, value, capacity); }
uint64_t AllocatableBytes() { return native::AllocatableBytes(); }
void AdviseLargeArray(void* start, size_t byteCount) { native::AdviseLargeArray(start, byteCount); }
void RaiseOpenFileLimit() { native::RaiseOpenFileLimit(); }
void SetUpProcess() { native::SetUpProcess(); }
bool InterruptRequested() { return native::InterruptRequested(); }
void SetUpThread() { native::SetUpThread(); }
int UsableCpuCount() { return native::UsableCpuCount(); }
[[noreturn]] void ExitProcess(int exitStatus) { native::ExitProcess(exitStatus); }

}  // namespace platform

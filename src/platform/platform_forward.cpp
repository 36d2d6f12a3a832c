// Binds the program's seam to the system's implementation, one forwarder per operation. Tests
// link their fake platform in place of this file.
#include "platform/platform.h"
#include "platform/posix_platform.h"

namespace platform {

int OpenFile(const char* name, bool mustExist, File& file, OpenFailure& failure) { return posix::OpenFile(name, mustExist, file, failure); }
int OpenShared(const char* name, File& file) { return posix::OpenShared(name, file); }
int ProbeInUse(const char* name, bool& inUse) { return posix::ProbeInUse(name, inUse); }
int RemoveFile(const char* name) { return posix::RemoveFile(name); }
int FileIdOf(const char* name, FileId& id) { return posix::FileIdOf(name, id); }
int WriteAt(File file, int64_t offset, const void* bytes, size_t byteCount) { return posix::WriteAt(file, offset, bytes, byteCount); }
int Truncate(File file, int64_t length) { return posix::Truncate(file, length); }
int Read(File file, unsigned char* bytes, size_t capacity, size_t& byteCount) { return posix::Read(file, bytes, capacity, byteCount); }
int Close(File file) { return posix::Close(file); }
int ConsoleHandle(bool output, File& file, bool& interactive) { return posix::ConsoleHandle(output, file, interactive); }
bool CreateConsole() { return posix::CreateConsole(); }
void ReleaseConsole() { posix::ReleaseConsole(); }
void ShowMessageBox(const char* caption, const char* text, size_t textLength) { posix::ShowMessageBox(caption, text, textLength); }
const char* GetEnvironment(const char* name) { return posix::GetEnvironment(name); }
uint64_t AllocatableBytes() { return posix::AllocatableBytes(); }
void AdviseLargeArray(void* start, size_t byteCount) { posix::AdviseLargeArray(start, byteCount); }
void RaiseOpenFileLimit() { posix::RaiseOpenFileLimit(); }
void SetUpProcess() { posix::SetUpProcess(); }
void SetUpThread() { posix::SetUpThread(); }
int UsableCpuCount() { return posix::UsableCpuCount(); }
[[noreturn]] void ExitProcess(int exitStatus) { posix::ExitProcess(exitStatus); }

}  // namespace platform

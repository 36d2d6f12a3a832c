// The operating-system seam: the few file, console, memory and process operations the program
// needs. The program binds these to the real system at link time; tests bind them to a fake that
// can fail any chosen call.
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

// Why an open failed, as far as the program tells reasons apart.
enum class OpenFailure { None, NotFound, InUse, NoSearchHandles, Other };

// Identity of a file on disk, whatever spelling of its name reaches it.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
};

// Opens name for reading and writing with exclusive use: no other opener, in this process or
// another, may hold it at the same time. mustExist: open an existing file only; otherwise create
// it when missing. Only a regular file with a write permission is opened, whoever runs the
// program. Returns 0 and the file, or an OS error code with failure set to its reason.
[[nodiscard]] int OpenFile(const char* name, bool mustExist, File& file, OpenFailure& failure);

// Opens name as a new, empty file for reading and writing with exclusive use, in place of any
// file of that name. Nothing is deleted unless the old file is a regular file with a write
// permission that no other opener holds (else Other, or InUse when held); the name ends up
// naming the file returned, else InUse (another opener raced for it). When the old file cannot
// be deleted it is the file returned, with its content. A deleted old file may come back still
// open in retired (else kNoFile): its space goes back to the system only when it is closed with
// CloseRemoved, which the caller may do off the run's way. Returns 0 and the file, or an OS error
// code with failure set to its reason.
[[nodiscard]] int OpenReplacing(const char* name, File& file, File& retired, OpenFailure& failure);

// Closes a file that OpenReplacing deleted and handed back; nothing of it is left to report.
void CloseRemoved(File file);

// Opens an existing regular file for reading only, shared with any other opener, without ever
// waiting (a pipe or a device is refused, never opened). Returns 0 and the file, or an OS error
// code.
[[nodiscard]] int OpenShared(const char* name, File& file);

// Deletes name. Returns 0 or an OS error code.
[[nodiscard]] int RemoveFile(const char* name);

// Gives the file named from the name to in one step, so that to never names a part of either
// file. replace: in place of whatever to names (a link is replaced, never written through);
// otherwise an existing to is left alone and the call fails. Returns 0 or an OS error code.
[[nodiscard]] int RenameFile(const char* from, const char* to, bool replace);

// Identity of the file name refers to. Returns 0, or an OS error code when it cannot be had.
[[nodiscard]] int FileIdOf(const char* name, FileId& id);

// Identity of the file behind standard input (stream 0), output (1) or error (2) when that is a
// regular file on disk. Returns 0, or an OS error code (ENODEV: not a regular file).
[[nodiscard]] int StandardFileId(int stream, FileId& id);

// Writes all byteCount bytes at offset in the file (kStreamPosition: to the console or stream as
// it stands). The read position is left alone. A short write is an error (ENOSPC when the system
// gives no reason). Returns 0 or an OS error code.
[[nodiscard]] int WriteAt(File file, int64_t offset, const void* bytes, size_t byteCount);

// Cuts the file at length when it is longer. Returns 0 or an OS error code.
[[nodiscard]] int Truncate(File file, int64_t length);

// Reads up to capacity bytes at offset in the file (kStreamPosition: where the console or stream
// stands); byteCount 0 means the end of the file. Calls on one file from several threads at once
// are safe. On an interactive console one call returns at most one line; a wait for it ends with
// an OS error code once an interrupt is requested. Returns 0 or an OS error code.
[[nodiscard]] int ReadAt(File file, int64_t offset, unsigned char* bytes, size_t capacity,
                         size_t& byteCount);

// The length of an open file in bytes. Returns 0 or an OS error code.
[[nodiscard]] int FileSize(File file, int64_t& byteCount);

// Closes the file and releases its exclusive use. Returns 0 or an OS error code.
[[nodiscard]] int Close(File file);

// The standard input (output = false) or output handle, and whether it is an interactive
// terminal. Returns 0, or an OS error code when the handle is missing.
[[nodiscard]] int ConsoleHandle(bool output, File& file, bool& interactive);

// Asks for a console of the process's own. Returns true when one was created.
bool CreateConsole();
// Gives back a console that CreateConsole created.
void ReleaseConsole();

// Shows a modal box with a caption and a text, brought to the foreground when asked, and returns
// when the user has dismissed it (input typed before the box appeared does not dismiss it) or an
// interrupt is requested.
void ShowMessageBox(const char* caption, const char* text, size_t textLength, bool toForeground);

// Copies the value of an environment variable into value, with a terminating NUL, when it fits
// in capacity bytes. Returns the value's length: 0 when the variable is unset or empty, capacity
// or more when it does not fit (value is then unchanged).
[[nodiscard]] size_t GetEnvironment(const char* name, char* value, size_t capacity);

// The most memory one allocation can hope to get on this machine, in bytes, under every limit
// that the system enforces on this process.
uint64_t AllocatableBytes();

// Tells the system that bytes at start will be written through once, front to back, so it may
// back them with large pages. Changes no content; a refusal is ignored.
void AdviseLargeArray(void* start, size_t byteCount);

// Raises the limit on open files as far as the system allows.
void RaiseOpenFileLimit();

// Prepares the process for a run: raises the open-file limit, makes a closed output pipe or a
// file-size limit a failed write rather than a signal that ends the process, and turns the
// user's or the system's request to end the process (Ctrl-C, termination, hang-up) into an
// interrupt request; a second request ends the process at once.
void SetUpProcess();

// Tells whether an interrupt has been requested since SetUpProcess. Lock-free and cheap: the run
// polls it between records and between steps.
bool InterruptRequested();

// Gives the calling thread the arithmetic the results depend on: x87 extended precision with
// rounding to nearest. Called at the start of every thread of a run, the first one included.
void SetUpThread();

// How many threads can run at once for this process: the CPUs its affinity allows, cut to its
// CPU quota where one is set. At least 1.
int UsableCpuCount();

// Ends the process with the exit status.
[[noreturn]] void ExitProcess(int exitStatus);

}  // namespace platform

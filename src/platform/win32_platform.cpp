// The operating-system seam on Win32: disk files opened with no sharing, so the system itself
// refuses a second opener; a console asked for at its first use; message boxes for the pause and
// the diagnostic. Names pass to the system unchanged, as single-byte text.
#include "platform/win32_platform.h"
#include "platform/x87_precision.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cstring>

namespace win32 {

// The most one ReadFile or ReadConsoleW asks for (bytes or characters), and one WriteFile hands
// over.
constexpr DWORD kReadRequestBytes = 8192;
constexpr DWORD kWriteRequestBytes = DWORD(1) << 30;

static int lastError() {
  DWORD error = GetLastError();
  return error != ERROR_SUCCESS ? int(error) : int(ERROR_GEN_FAILURE);
}

static OpenFailure reasonOf(DWORD error, bool mustExist) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND: return mustExist ? OpenFailure::NotFound : OpenFailure::Other;
    case ERROR_SHARING_VIOLATION: return OpenFailure::InUse;
    case ERROR_NO_MORE_SEARCH_HANDLES: return OpenFailure::NoSearchHandles;
    default: return OpenFailure::Other;   // a missing folder and a read-only file included
  }
}

// A handle that leads to a disk file, not a device such as CON, NUL or COM1.
static bool isDiskFile(HANDLE handle) { return GetFileType(handle) == FILE_TYPE_DISK; }

// Why a handle just opened is not a unit's file, or 0: only a disk file without the read-only
// attribute is one. The attribute is looked at here and not left to the open, which lets a
// user with every right (Wine run as root) write a read-only file.
static int refusal(HANDLE handle) {
  if (!isDiskFile(handle)) return int(ERROR_BAD_FILE_TYPE);
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) return lastError();
  return (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? int(ERROR_ACCESS_DENIED) : 0;
}

// Opens name with the disposition and share mode 0, so that while the handle lives every other
// open of the file, in this process or another, fails with a sharing violation. A handle that
// is refused is closed again.
static int openExclusive(const char* name, DWORD disposition, bool mustExist, HANDLE& handle,
                         OpenFailure& failure) {
  handle = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    int error = lastError();
    failure = reasonOf(DWORD(error), mustExist);
    return error;
  }
  if (int error = refusal(handle); error != 0) {
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    failure = OpenFailure::Other;
    return error;
  }
  return 0;
}

int OpenFile(const char* name, bool mustExist, File& file, OpenFailure& failure) {
  file = platform::kNoFile;
  failure = OpenFailure::None;
  HANDLE handle;
  if (int error = openExclusive(name, mustExist ? OPEN_EXISTING : OPEN_ALWAYS, mustExist, handle, failure);
      error != 0)
    return error;
  file = FileOf(handle);
  return 0;
}

int OpenShared(const char* name, File& file) {
  file = platform::kNoFile;
  HANDLE handle = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return lastError();
  if (!isDiskFile(handle)) {
    CloseHandle(handle);
    return int(ERROR_BAD_FILE_TYPE);
  }
  file = FileOf(handle);
  return 0;
}

int RemoveFile(const char* name) { return DeleteFileA(name) ? 0 : lastError(); }

int RenameFile(const char* from, const char* to, bool replace) {
  return MoveFileExA(from, to, replace ? MOVEFILE_REPLACE_EXISTING : 0) ? 0 : lastError();
}

// A claim opens the old file with no sharing: a holder's sharing violation means InUse before
// anything is deleted, and the handle shows whether it is a disk file without the read-only
// attribute. A missing file is created with CREATE_NEW and held the same way: a file that
// appeared meanwhile is another opener's (InUse). Once held without sharing, a file can be
// neither deleted nor renamed, so the name names the handle held.
int ClaimNameWith(const char* name, File& claim, bool& created, OpenFailure& failure,
                  RemoveFunction /*remove*/) {
  claim = platform::kNoFile;
  created = false;
  failure = OpenFailure::None;
  HANDLE handle;
  int error = openExclusive(name, OPEN_EXISTING, false, handle, failure);
  if (error == 0) {
    claim = FileOf(handle);
    return 0;
  }
  if (DWORD(error) != ERROR_FILE_NOT_FOUND) return error;
  failure = OpenFailure::None;
  if (error = openExclusive(name, CREATE_NEW, false, handle, failure); error != 0) {
    if (DWORD(error) == ERROR_FILE_EXISTS) failure = OpenFailure::InUse;
    return error;
  }
  claim = FileOf(handle);
  created = true;
  return 0;
}

int ClaimName(const char* name, File& claim, bool& created, OpenFailure& failure) {
  return ClaimNameWith(name, claim, created, failure, RemoveFile);
}

// The claimed old file is closed again before its deletion, because a file deleted while open
// lingers as "delete pending" until it is closed and a racing opener would then fail with another
// reason than InUse. Nothing is lost in between: every unit holds its file without sharing
// deletion, so DeleteFileA refuses a file another opener holds by then (InUse), and it refuses a
// read-only file and a device as well. The new file is created with CREATE_NEW: a file that
// appeared meanwhile is another opener's (InUse).
int ReplaceClaimedWith(const char* name, File claim, bool created, File& file, File& retired,
                       OpenFailure& failure, RemoveFunction remove) {
  retired = platform::kNoFile;   // the old file is closed before its deletion: nothing comes back
  file = platform::kNoFile;
  failure = OpenFailure::None;
  if (created) {
    file = claim;   // new and empty already
    return 0;
  }
  HANDLE handle;
  CloseHandle(HandleOf(claim));
  if (int removeError = remove(name); removeError != 0) {
    if (DWORD(removeError) == ERROR_SHARING_VIOLATION) {
      failure = OpenFailure::InUse;   // another opener took it meanwhile
      return removeError;
    }
    // A failed deletion is no error by itself: the old file is the unit's, cut at its first
    // record. Gone meanwhile, it was another opener's deletion, and the creation below decides.
    if (DWORD(removeError) != ERROR_FILE_NOT_FOUND) {
      failure = OpenFailure::None;
      if (int reopenError = openExclusive(name, OPEN_EXISTING, false, handle, failure); reopenError != 0) {
        if (DWORD(reopenError) == ERROR_FILE_NOT_FOUND) failure = OpenFailure::InUse;
        return reopenError;
      }
      file = FileOf(handle);
      return 0;
    }
  }
  failure = OpenFailure::None;
  if (int error = openExclusive(name, CREATE_NEW, false, handle, failure); error != 0) {
    if (DWORD(error) == ERROR_FILE_EXISTS) failure = OpenFailure::InUse;
    return error;
  }
  file = FileOf(handle);
  return 0;
}

int ReplaceClaimed(const char* name, File claim, bool created, File& file, File& retired,
                   OpenFailure& failure) {
  return ReplaceClaimedWith(name, claim, created, file, retired, failure, RemoveFile);
}

void ReleaseClaim(const char* name, File claim, bool created) {
  CloseHandle(HandleOf(claim));
  // A file the claim created goes again; one that another opener holds by then is refused.
  if (created) (void)DeleteFileA(name);
}

int HoldFile(File file, File& holder) {
  // A duplicate is a handle of the same open file, whose sharing lasts while any handle is open.
  holder = platform::kNoFile;
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), HandleOf(file), GetCurrentProcess(), &duplicate, 0,
                       FALSE, DUPLICATE_SAME_ACCESS))
    return lastError();
  holder = FileOf(duplicate);
  return 0;
}

int OpenReplacingWith(const char* name, File& file, File& retired, OpenFailure& failure,
                      RemoveFunction remove) {
  file = platform::kNoFile;
  retired = platform::kNoFile;
  File claim = platform::kNoFile;
  bool created = false;
  if (int error = ClaimNameWith(name, claim, created, failure, remove); error != 0) return error;
  return ReplaceClaimedWith(name, claim, created, file, retired, failure, remove);
}

int OpenReplacing(const char* name, File& file, File& retired, OpenFailure& failure) {
  return OpenReplacingWith(name, file, retired, failure, RemoveFile);
}

void CloseRemoved(File file) { CloseHandle(HandleOf(file)); }

// The identity of an open file: its volume's serial number and its index on that volume.
static int identityOf(HANDLE handle, FileId& id) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) return lastError();
  id.device = information.dwVolumeSerialNumber;
  id.inode = uint64_t(information.nFileIndexHigh) << 32 | information.nFileIndexLow;
  return 0;
}

int StandardFileId(int stream, FileId& id) {
  const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  if (stream < 0 || stream > 2) return int(ERROR_INVALID_PARAMETER);
  HANDLE handle = GetStdHandle(which[stream]);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return int(ERROR_INVALID_HANDLE);
  if (!isDiskFile(handle)) return int(ERROR_BAD_FILE_TYPE);
  return identityOf(handle, id);
}

int FileIdOf(const char* name, FileId& id) {
  // No access asked: the identity can be had even of a file another opener holds exclusively.
  HANDLE handle = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return lastError();
  int error = identityOf(handle, id);
  CloseHandle(handle);
  return error;
}

// Moves the file pointer to offset; with position set, first tells where it stood.
static int moveTo(HANDLE handle, int64_t offset, int64_t* position) {
  if (position != nullptr) {
    LONG high = 0;
    DWORD low = SetFilePointer(handle, 0, &high, FILE_CURRENT);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return lastError();
    *position = int64_t(uint64_t(uint32_t(high)) << 32 | low);
  }
  LONG high = LONG(uint64_t(offset) >> 32);
  DWORD low = SetFilePointer(handle, LONG(uint32_t(uint64_t(offset))), &high, FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return lastError();
  return 0;
}

// A console of the system, which shows characters and hands over typed lines, rather than a
// file, a pipe or another device.
static bool isConsole(HANDLE handle) {
  DWORD mode;
  return GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode);
}

// The program's texts are Windows-1252 whatever the system's code pages are. A console shows
// bytes in its own code page (the OEM one, 437 or 850), so they are handed to it as the
// characters they stand for; files and pipes get the bytes unchanged.
constexpr UINT kTextCodePage = 1252;

// Writes every byte to a console as the character it stands for.
static int writeConsole(HANDLE handle, const char* bytes, size_t byteCount) {
  wchar_t characters[4096];
  while (byteCount > 0) {
    // One byte is one character in this code page.
    int count = byteCount < sizeof characters / sizeof characters[0] ? int(byteCount)
                                                                     : int(sizeof characters / sizeof characters[0]);
    if (MultiByteToWideChar(kTextCodePage, 0, bytes, count, characters, count) != count) return lastError();
    for (const wchar_t* next = characters; count > 0;) {
      DWORD written = 0;
      if (!WriteConsoleW(handle, next, DWORD(count), &written, nullptr)) return lastError();
      if (written == 0) return int(ERROR_WRITE_FAULT);
      next += written;
      bytes += written;
      byteCount -= written;
      count -= int(written);
    }
  }
  return 0;
}

// Writes every byte where the file pointer stands, or to the console as characters.
static int writeAll(HANDLE handle, const void* bytes, size_t byteCount) {
  if (isConsole(handle)) return writeConsole(handle, static_cast<const char*>(bytes), byteCount);
  const char* next = static_cast<const char*>(bytes);
  while (byteCount > 0) {
    DWORD request = byteCount < kWriteRequestBytes ? DWORD(byteCount) : kWriteRequestBytes;
    DWORD written = 0;
    if (!WriteFile(handle, next, request, &written, nullptr)) return lastError();
    if (written == 0) return int(ERROR_DISK_FULL);
    next += written;
    byteCount -= written;
  }
  return 0;
}

int WriteAt(File file, int64_t offset, const void* bytes, size_t byteCount) {
  HANDLE handle = HandleOf(file);
  if (offset == platform::kStreamPosition) return writeAll(handle, bytes, byteCount);
  // The offset travels with each request, so writers on several threads never share a position
  // (as pwrite's do not); reads go on from where they stood, as if the write had its own position.
  int64_t readPosition = 0;
  if (int error = moveTo(handle, 0, &readPosition); error != 0) return error;
  const char* next = static_cast<const char*>(bytes);
  int error = 0;
  while (byteCount > 0 && error == 0) {
    DWORD request = byteCount < kWriteRequestBytes ? DWORD(byteCount) : kWriteRequestBytes;
    OVERLAPPED at = {};
    at.Offset = DWORD(uint64_t(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = DWORD(uint64_t(offset) >> 32);
    DWORD written = 0;
    if (!WriteFile(handle, next, request, &written, &at)) error = lastError();
    else if (written == 0) error = int(ERROR_DISK_FULL);
    next += written;
    offset += written;
    byteCount -= written;
  }
  int restoreError = moveTo(handle, readPosition, nullptr);
  return error != 0 ? error : restoreError;
}

bool IsClosedPipe(int osError) {
  return DWORD(osError) == ERROR_BROKEN_PIPE || DWORD(osError) == ERROR_NO_DATA;
}

int Truncate(File file, int64_t length) {
  HANDLE handle = HandleOf(file);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle, &size)) return lastError();
  if (size.QuadPart <= length) return 0;
  int64_t position = 0;
  if (int error = moveTo(handle, length, &position); error != 0) return error;
  int error = SetEndOfFile(handle) ? 0 : lastError();
  int restoreError = moveTo(handle, position, nullptr);
  return error != 0 ? error : restoreError;
}

// Set once the user has closed the console window: the system ends the process a few seconds
// later whatever it does, so no box and no typed line is waited for any more. The thread that
// shows a box, and the one that waits for a typed line, are kept so that the close can end those
// waits. They are globals because the control handler, which runs on a thread of the system's,
// can reach nothing else.
static std::atomic<bool> consoleClosed{false};
static std::atomic<DWORD> boxThread{0};
static std::atomic<HANDLE> lineReader{nullptr};   // made once, kept to the end of the process
static std::atomic<bool> awaitingLine{false};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<DWORD>::is_always_lock_free &&
              std::atomic<HANDLE>::is_always_lock_free);

// Ctrl-C ends a wait in ReadConsoleW with nothing read, while the handler that notes the request
// runs on a thread of its own: the read waits a moment for it, so that the run sees the interrupt
// rather than a failed read.
static int abortedRead() {
  for (int waited = 0; waited < 100 && !InterruptRequested(); ++waited) Sleep(1);
  return int(ERROR_OPERATION_ABORTED);
}

// Reads one typed line as characters and hands it over in the ANSI code page, the one in which
// the system takes file names: the name the program opens is then the name the user typed. A
// character that code page cannot hold fails the read (no near character stands in for it,
// which would open another file).
static int readConsole(HANDLE handle, unsigned char* bytes, DWORD capacity, DWORD& got) {
  CPINFO codePage;
  UINT bytesPerCharacter = GetCPInfo(CP_ACP, &codePage) && codePage.MaxCharSize > 0 ? codePage.MaxCharSize : 4;
  wchar_t characters[kReadRequestBytes];
  DWORD wanted = capacity / bytesPerCharacter;
  if (wanted == 0) return int(ERROR_INSUFFICIENT_BUFFER);
  if (wanted > kReadRequestBytes) wanted = kReadRequestBytes;
  if (lineReader.load() == nullptr) {
    HANDLE self = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                        DUPLICATE_SAME_ACCESS))
      lineReader.store(self);
  }
  awaitingLine.store(true);
  DWORD typed = 0;
  BOOL read = !consoleClosed.load() && ReadConsoleW(handle, characters, wanted, &typed, nullptr);
  awaitingLine.store(false);
  if (!read) return consoleClosed.load() ? int(ERROR_OPERATION_ABORTED) : lastError();
  if (typed == 0) {
    got = 0;
    return GetLastError() == ERROR_OPERATION_ABORTED ? abortedRead() : 0;
  }
  BOOL substituted = FALSE;
  const bool unicode = GetACP() == CP_UTF8;   // holds every character; asks for other flags
  int length = WideCharToMultiByte(CP_ACP, unicode ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS,
                                   characters, int(typed), reinterpret_cast<char*>(bytes), int(capacity),
                                   nullptr, unicode ? nullptr : &substituted);
  if (length == 0 || substituted) return platform::kUnrepresentableInput;
  got = DWORD(length);
  return 0;
}

int ReadAt(File file, int64_t offset, unsigned char* bytes, size_t capacity, size_t& byteCount) {
  byteCount = 0;
  HANDLE handle = HandleOf(file);
  DWORD request = capacity < kReadRequestBytes ? DWORD(capacity) : kReadRequestBytes;
  DWORD got = 0;
  if (offset == platform::kStreamPosition) {
    if (isConsole(handle)) {
      if (int error = readConsole(handle, bytes, request, got); error != 0) return error;
    } else if (!ReadFile(handle, bytes, request, &got, nullptr)) {
      // A pipe whose writer has gone has reached its end.
      if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
      return lastError();
    }
    byteCount = got;
    return 0;
  }
  // The offset travels with the call, so readers on several threads never share a position.
  OVERLAPPED at = {};
  at.Offset = DWORD(uint64_t(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = DWORD(uint64_t(offset) >> 32);
  if (!ReadFile(handle, bytes, request, &got, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return lastError();
  }
  byteCount = got;
  return 0;
}

int FileSize(File file, int64_t& byteCount) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(HandleOf(file), &size)) return lastError();
  byteCount = int64_t(size.QuadPart);
  return 0;
}

int Close(File file) { return CloseHandle(HandleOf(file)) ? 0 : lastError(); }

static HANDLE standardHandle(bool output) {
  return GetStdHandle(output ? STD_OUTPUT_HANDLE : STD_INPUT_HANDLE);
}

static bool usable(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  return GetFileType(handle) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

int ConsoleHandle(bool output, File& file, bool& interactive) {
  HANDLE handle = standardHandle(output);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return int(ERROR_INVALID_HANDLE);
  file = FileOf(handle);
  interactive = GetFileType(handle) == FILE_TYPE_CHAR;
  return 0;
}

bool CreateConsole() {
  // Standard handles that the process was given (a file, a pipe, a console it inherited) are
  // kept, so that scripts and tests can feed and read the program; only when one is missing is a
  // console window asked for.
  HANDLE input = standardHandle(false);
  HANDLE output = standardHandle(true);
  bool inputUsable = usable(input), outputUsable = usable(output);
  if (inputUsable && outputUsable) return false;
  if (!AllocConsole()) return false;
  if (inputUsable) SetStdHandle(STD_INPUT_HANDLE, input);
  if (outputUsable) SetStdHandle(STD_OUTPUT_HANDLE, output);
  return true;
}

void ReleaseConsole() {
  // After the user closed the console window the system takes the console away with the
  // process; giving it back meanwhile could wait for the control handler, which never returns.
  if (consoleClosed.load()) return;
  FreeConsole();
}

// The box in the form a terminal shows it, on standard error: the caption on a line of its own,
// then the text.
static void writeBoxToStandardError(const char* caption, const char* text, size_t textLength) {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (!usable(error)) return;
  if (GetFileType(error) == FILE_TYPE_CHAR) (void)writeAll(error, "\n", 1);
  (void)writeAll(error, caption, std::strlen(caption));
  (void)writeAll(error, "\n", 1);
  if (textLength > 0) (void)writeAll(error, text, textLength);
  if (textLength > 0 && text[textLength - 1] != '\n') (void)writeAll(error, "\n", 1);
}

void ShowMessageBox(const char* caption, const char* text, size_t textLength, bool toForeground) {
  boxThread.store(GetCurrentThreadId());
  if (consoleClosed.load()) return;
  char shown[1024];
  size_t kept = textLength < sizeof shown - 1 ? textLength : sizeof shown - 1;
  std::memcpy(shown, text, kept);
  shown[kept] = 0;
  UINT style = MB_OK | (toForeground ? MB_SETFOREGROUND : 0);
  // With no desktop to show it on, the box fails at once: it is then written where a terminal
  // program would write it.
  if (MessageBoxA(nullptr, shown, caption, style) > 0) return;
  writeBoxToStandardError(caption, text, textLength);
}

size_t GetEnvironment(const char* name, char* value, size_t capacity) {
  DWORD room = capacity < MAXDWORD ? DWORD(capacity) : MAXDWORD;
  return GetEnvironmentVariableA(name, value, room);
}

size_t ExecutableFolder(char* folder, size_t capacity) {
  char path[32768];
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  if (length == 0 || length >= sizeof path) return 0;   // a path cut short is no path
  // The folder is the path up to its last separator, which stays.
  while (length > 0 && path[length - 1] != '\\' && path[length - 1] != '/') --length;
  if (length == 0 || length >= capacity) return 0;
  std::memcpy(folder, path, length);
  folder[length] = 0;
  return length;
}

uint64_t AllocatableBytes() {
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return UINT64_MAX;
  return status.ullTotalPhys < status.ullAvailVirtual ? status.ullTotalPhys : status.ullAvailVirtual;
}

// The heap gives its memory back at free; nothing is done ahead of it.
void ReleasePages(void* /*start*/, size_t /*byteCount*/) {}

// Handles are bounded only by memory: there is no limit to raise.
void RaiseOpenFileLimit() {}

// Handles are bounded only by memory: as many as a run could want.
uint64_t OpenableFileCount() { return uint64_t(1) << 32; }

// A volume's files are bounded only by its space: as many as a run could want.
int FreeEntriesOf(File, uint64_t& entryCount) {
  entryCount = uint64_t(1) << 32;
  return 0;
}

int FreeSpaceOf(File file, uint64_t& byteCount) {
  byteCount = 0;
  // The free space is asked of the volume the file lies on, found from its full path.
  wchar_t path[32768];
  DWORD length = GetFinalPathNameByHandleW(HandleOf(file), path, 32768, FILE_NAME_NORMALIZED);
  if (length == 0 || length >= 32768) return lastError();
  wchar_t volume[32768];
  if (!GetVolumePathNameW(path, volume, 32768)) return lastError();
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExW(volume, &available, nullptr, nullptr)) return lastError();
  byteCount = available.QuadPart;
  return 0;
}


void SetUpThread() { platform::SetX87ExtendedPrecision(); }

int UsableCpuCount() {
  DWORD_PTR processMask = 0, systemMask = 0;
  int count = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask))
    for (; processMask != 0; processMask &= processMask - 1) ++count;
  return count > 0 ? count : 1;
}

// The one state a console control handler can reach is global: the count of interrupt requests,
// when the first came and whether the run has seen it, lock-free atomics that the run polls.
static std::atomic<int> interruptRequests{0};
static std::atomic<uint64_t> firstRequestTime{0};   // GetTickCount64 milliseconds, 0: not yet noted
static std::atomic<bool> requestSeen{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

// Requests closer together than this are one request.
constexpr uint64_t kTogetherMilliseconds = 1000;

bool InterruptRequested() {
  if (interruptRequests.load(std::memory_order_relaxed) == 0) return false;
  requestSeen.store(true, std::memory_order_relaxed);
  return true;
}

// Whether a request ends the process at once: one that comes after the run has seen the first
// and about a second after it. Earlier ones (a Ctrl-C pressed twice, a supervisor's burst) are
// the same request.
static bool endsAtOnce() {
  const uint64_t now = GetTickCount64();
  if (interruptRequests.fetch_add(1, std::memory_order_relaxed) == 0) {
    firstRequestTime.store(now != 0 ? now : 1, std::memory_order_relaxed);
    return false;
  }
  const uint64_t first = firstRequestTime.load(std::memory_order_relaxed);
  return requestSeen.load(std::memory_order_relaxed) && first != 0 && now - first >= kTogetherMilliseconds;
}

// Presses OK in a window of the system's dialog class, which is what a message box is.
static BOOL CALLBACK dismissMessageBox(HWND window, LPARAM) {
  char className[8];
  if (GetClassNameA(window, className, sizeof className) > 0 && std::strcmp(className, "#32770") == 0)
    PostMessageA(window, WM_COMMAND, IDOK, 0);
  return TRUE;
}

// Runs on a thread of its own that the system starts for each event. The first request is noted
// for the run to end itself at its next safe point; a later one ends the process at once, with
// the status the system's own handler gives a process that Ctrl-C ends.
static BOOL WINAPI noteInterrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  if (event == CTRL_CLOSE_EVENT) consoleClosed.store(true);
  if (endsAtOnce()) ::ExitProcess(STATUS_CONTROL_C_EXIT);
  if (event != CTRL_CLOSE_EVENT) return TRUE;
  // The system ends a process whose console is closed as soon as the handler returns: waiting
  // here lets the run end itself first, with whole records, within the time the system allows.
  // A box on the screen meanwhile (one that was about to appear included) is dismissed, and a
  // wait for a typed line is ended (the run then sees the interrupt).
  for (;;) {
    if (DWORD thread = boxThread.load(); thread != 0) EnumThreadWindows(thread, dismissMessageBox, 0);
    if (HANDLE reader = lineReader.load(); reader != nullptr && awaitingLine.load()) CancelSynchronousIo(reader);
    Sleep(50);
  }
}

void SetUpProcess() {
  SetUpThread();   // the thread that runs the run
  // A run starts with no request.
  interruptRequests.store(0, std::memory_order_relaxed);
  firstRequestTime.store(0, std::memory_order_relaxed);
  requestSeen.store(false, std::memory_order_relaxed);
  // A drive without its medium fails the open instead of asking the user.
  SetErrorMode(SEM_FAILCRITICALERRORS);
  // Ctrl-C is heeded even when the parent started the process with it ignored, as a signal
  // handler replaces an ignored signal on POSIX.
  (void)SetConsoleCtrlHandler(nullptr, FALSE);
  (void)SetConsoleCtrlHandler(noteInterrupt, TRUE);
}

void ExitProcess(int exitStatus) { ::ExitProcess(UINT(exitStatus)); }

}  // namespace win32

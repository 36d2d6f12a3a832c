// The tests' platform: every call goes to the system's real one, except the armed call of a
// fault plan, which fails as the system would.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

// The kinds of call a fault plan can aim at (tests count and fail them by kind).
enum class Op { Open, Delete, Write, Truncate, Close, Read, Count };

struct FaultPlan {
  Op op = Op::Write;
  int failOnCall = 0;        // 1: the first such call fails; 0: nothing fails
  int osError = EIO;         // what the failing call reports
  bool shortWrite = false;   // write half the bytes, as a full disk does
  bool persistent = false;   // every such call from failOnCall on fails
  // When set, only the write calls on the file of this name (without its folder; "STDOUT" for
  // the console) are counted and may fail: the Nth write of one file, whatever the order of the
  // calls across files.
  const char* onlyFile = nullptr;
  // When not negative, the file onlyFile has an unreadable spot there: every read whose range
  // reaches it fails (whatever failOnCall says), as a bad sector does.
  int64_t unreadableOffset = -1;
  // When not negative, a limit on the size of every file, as the system's file-size limit: a
  // write at an offset that reaches past it writes the bytes below it and fails with osError.
  int64_t fileSizeLimit = -1;
};

// Arms the plan; also resets the call counts.
void ArmFault(const FaultPlan& plan);
// Disarms any plan; resets the call counts.
void DisarmFaults();
// Calls of that kind since the last ArmFault or DisarmFaults.
int CallCount(Op op);
// The file the first failing call of the plan aimed at: the name given to an open or delete, or
// for a call on an open file its name on disk ("STDIN" and "STDOUT" for the console); "" when no
// call has failed since the plan was armed.
const char* FailedCallTarget();
// Every file a failing call aimed at since the plan was armed, each once, each followed by '|'.
// Calls on several threads fail in no fixed order, so the run may name any of them.
const char* FailedCallTargets();

// When not 0, AllocatableBytes reports at most this many bytes (a small machine).
void SetAllocatableBytes(uint64_t byteCount);
// When set, opening or deleting a name that leads out of the current directory (one holding a
// '/') fails with EACCES, so fuzzed names cannot reach other files.
void SetConfinedToCurrentDirectory(bool confined);

// When set, ExitProcess calls handler just before the process ends, so a child can report what
// the run did; the process ends when it returns. nullptr: nothing is called.
void SetExitHandler(void (*handler)(int exitStatus));
// When set, ExecutableFolder reports this folder (which ends in a separator); "" reports none.
// nullptr: the system's answer.
void SetExecutableFolder(const char* folder);
// When true, message boxes are not shown: only the last caption and text are kept.
void SetQuietMessageBoxes(bool quiet);
const char* LastMessageCaption();
const char* LastMessageText();

// One write to a file (not the console) as the program issued it.
struct WriteCall {
  std::string fileName;   // the file's name on disk, without its folder
  int64_t offset;
  size_t byteCount;
};
// When set, every write to a file is recorded, from any thread (the record is emptied by each
// call).
void RecordWriteCalls(bool record);
const std::vector<WriteCall>& RecordedWriteCalls();

// FreeSpaceOf's answer for every file: kSystemFreeSpace, the system's own; otherwise byteCount,
// or the failure osError when it is not 0.
constexpr uint64_t kSystemFreeSpace = UINT64_MAX;
void SetFreeSpace(uint64_t byteCount, int osError = 0);
// FreeEntriesOf's answer: kSystemFreeEntries, the system's own; otherwise a file system shared by
// every file with entryCount entries free, or the failure osError when it is not 0. A count set
// is kept: every file that ClaimName or ReplaceClaimed creates takes an entry, or fails with
// ENOSPC when none is left (a replacement after deleting the old name, as a full file system
// does), and every deleted file closed with CloseRemoved, or created file released with
// ReleaseClaim, gives its entry back.
constexpr uint64_t kSystemFreeEntries = UINT64_MAX;
void SetFreeEntries(uint64_t entryCount, int osError = 0);
// How a deleted old file is closed (CloseRemoved): after a pause of that many milliseconds, as a
// large file on a slow disk; with untilFirstWrite, on any thread but the caller's, not before the
// run's first write to a file (or 10 seconds). 0 and false: at once.
void SetRemovedFileClosing(int pauseMilliseconds, bool untilFirstWrite = false);
// Deleted old files closed so far, and of those when the first write to a file came (-1: none
// came yet). Both count from the last ArmFault or DisarmFaults.
int RemovedFilesClosed();
int RemovedFilesClosedBeforeFirstWrite();

// The tests' platform: every call goes to the real POSIX one, except the armed call of a fault
// plan, which fails as the system would.
#pragma once

#include <cerrno>
#include <cstdint>

#include "platform/platform.h"

struct FaultPlan {
  platform::Op op = platform::Op::Write;
  int failOnCall = 0;        // 1: the first such call fails; 0: nothing fails
  int osError = EIO;         // what the failing call reports
  bool shortWrite = false;   // write half the bytes, as a full disk does
  bool persistent = false;   // every such call from failOnCall on fails
};

// Arms the plan; also resets the call counts.
void ArmFault(const FaultPlan& plan);
// Disarms any plan; resets the call counts.
void DisarmFaults();
// Calls of that kind since the last ArmFault or DisarmFaults.
int CallCount(platform::Op op);
// The file the first failing call of the plan aimed at: the name given to an open or delete, or
// for a call on an open file its name on disk ("STDIN" and "STDOUT" for the console); "" when no
// call has failed since the plan was armed.
const char* FailedCallTarget();

// When not 0, AllocatableBytes reports at most this many bytes (a small machine).
void SetAllocatableBytes(uint64_t byteCount);
// When set, opening or deleting a name that leads out of the current directory (one holding a
// '/') fails with EACCES, so fuzzed names cannot reach other files.
void SetConfinedToCurrentDirectory(bool confined);

// When set, ExitProcess calls handler (which must not return normally: it may throw or jump)
// instead of ending the process. nullptr restores the real end.
void SetExitHandler(void (*handler)(int exitStatus));
// When true, message boxes are not shown: only the last caption and text are kept.
void SetQuietMessageBoxes(bool quiet);
const char* LastMessageCaption();
const char* LastMessageText();

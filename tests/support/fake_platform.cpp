// The tests' platform: counts calls by kind, fails the armed one, forwards the rest to the
// system's own implementation.
#include "support/fake_platform.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/native_platform.h"
#include "support/open_file_name.h"

namespace {

// Stands between the program and the native platform so that a test can make chosen system calls
// fail, limit resources and see what was attempted. The setters fill the globals here, and the
// functions in faked consult them before passing a call on to native. Arming a plan starts the
// counts and the noted targets afresh, so a test arms first, then runs, then asks. The plan itself
// is a plain struct read without a lock: arm it only while no other thread is making platform
// calls.
FaultPlan armed;
// The parallel stages read from several threads at once: the counts and the first failure's
// target are kept safe for that.
std::atomic<int> callCounts[int(Op::Count)] = {};
std::mutex targetLock;
bool recordingWrites = false;
std::vector<WriteCall>* writeCalls = nullptr;
std::mutex writeCallsLock;
void (*exitHandler)(int) = nullptr;
bool quietBoxes = false;
// Fixed records, not strings: a fuzz harness frees whatever a run left allocated.
char lastCaption[64];
char lastText[1024];
char failedTarget[4096 + 1];
char failedTargets[4096 + 1];   // every target of a failing call, each once, '|' after each
uint64_t allocatableCap = 0;
bool confined = false;
const char* executableFolder = nullptr;
uint64_t freeSpace = kSystemFreeSpace;
int freeSpaceError = 0;
std::mutex entriesLock;   // the closer gives entries back on a thread of its own
uint64_t freeEntries = kSystemFreeEntries;
int freeEntriesError = 0;
int removedPause = 0;
bool removedUntilFirstWrite = false;
std::thread::id removedGateOpener;   // its own closes never wait
std::atomic<int> removedClosed{0};
// -1 until the first write at an offset; that change is also what a waiting CloseRemoved looks
// for.
std::atomic<int> removedClosedAtFirstWrite{-1};
std::mutex firstWriteLock;
std::condition_variable firstWriteCame;

// Counts the call and tells whether it is to fail.
bool failsNow(Op op) {
  // The increment is atomic, so calls on several threads each get a number of their own. It comes
  // before the test of the plan, so calls are counted with nothing armed too. With failOnCall 3,
  // call 3 alone fails, or 3, 4, 5 and so on when persistent.
  int call = ++callCounts[int(op)];
  if (armed.failOnCall == 0 || armed.op != op) return false;
  return armed.persistent ? call >= armed.failOnCall : call == armed.failOnCall;
}

void noteTarget(const char* name) {
  std::lock_guard<std::mutex> guard(targetLock);
  const std::string listed = std::string(name) + "|";
  const size_t used = strnlen(failedTargets, sizeof failedTargets);
  // The search is for the name with a bar on both sides, so a name that merely ends another is
  // still new: after "data.txt|", the list is searched as "|data.txt|", where "|a.txt|" is not
  // found.
  std::string known(1, '|');
  known.append(failedTargets, used);
  if (known.find('|' + listed) == std::string::npos &&
      used + listed.size() < sizeof failedTargets)
    std::memcpy(failedTargets + used, listed.c_str(), listed.size() + 1);
  // Only the first failure sets the single target; later ones reach just the list above.
  if (failedTarget[0] != 0) return;
  size_t length = strnlen(name, sizeof failedTarget - 1);
  std::memcpy(failedTarget, name, length);
  failedTarget[length] = 0;
}

void noteTarget(platform::File file) {
  noteTarget(OpenFileName(file).c_str());
}

// Takes a file system entry for a file about to be created: false when none is left.
bool takeEntry() {
  std::lock_guard<std::mutex> guard(entriesLock);
  // The system's own setting means entries are not counted, so it must not be decremented into an
  // ordinary number.
  if (freeEntries == kSystemFreeEntries) return true;
  if (freeEntries == 0) return false;
  --freeEntries;
  return true;
}

void giveEntryBack() {
  std::lock_guard<std::mutex> guard(entriesLock);
  if (freeEntries != kSystemFreeEntries) ++freeEntries;
}

// Any separator counts, so a name in a subfolder is refused as well as one that climbs out.
bool leavesDirectory(const char* name) {
  return confined && (std::strchr(name, '/') != nullptr ||
                      std::strchr(name, platform::kFolderSeparator) != nullptr);
}

}  // namespace

void ArmFault(const FaultPlan& plan) {
  armed = plan;
  for (std::atomic<int>& count : callCounts) count = 0;
  failedTarget[0] = 0;
  failedTargets[0] = 0;
  removedClosed = 0;
  // The waiting closer tests this value under the same lock.
  std::lock_guard<std::mutex> guard(firstWriteLock);
  removedClosedAtFirstWrite = -1;
}

void DisarmFaults() { ArmFault(FaultPlan{}); }

int CallCount(Op op) { return callCounts[int(op)]; }

void RecordWriteCalls(bool record) {
  recordingWrites = record;
  if (writeCalls == nullptr) writeCalls = new std::vector<WriteCall>;   // kept to the end
  // Switching the recording off empties the list too, so read the records first.
  writeCalls->clear();
}

const std::vector<WriteCall>& RecordedWriteCalls() {
  if (writeCalls == nullptr) writeCalls = new std::vector<WriteCall>;
  return *writeCalls;
}
const char* FailedCallTarget() { return failedTarget; }

const char* FailedCallTargets() { return failedTargets; }
void SetAllocatableBytes(uint64_t byteCount) { allocatableCap = byteCount; }
void SetConfinedToCurrentDirectory(bool confine) { confined = confine; }

void SetExitHandler(void (*handler)(int)) { exitHandler = handler; }
void SetQuietMessageBoxes(bool quiet) { quietBoxes = quiet; }
void SetExecutableFolder(const char* folder) { executableFolder = folder; }
void SetFreeSpace(uint64_t byteCount, int osError) {
  freeSpace = byteCount;
  freeSpaceError = osError;
}
void SetFreeEntries(uint64_t entryCount, int osError) {
  std::lock_guard<std::mutex> guard(entriesLock);
  freeEntries = entryCount;
  freeEntriesError = osError;
}
void SetRemovedFileClosing(int pauseMilliseconds, bool untilFirstWrite) {
  removedPause = pauseMilliseconds;
  removedUntilFirstWrite = untilFirstWrite;
  // The thread that calls this is exempt from the wait: if it closed a file before issuing the
  // first write itself, it would be waiting for its own later step.
  removedGateOpener = std::this_thread::get_id();
}
int RemovedFilesClosed() { return removedClosed; }
int RemovedFilesClosedBeforeFirstWrite() { return removedClosedAtFirstWrite; }
const char* LastMessageCaption() { return lastCaption; }
const char* LastMessageText() { return lastText; }

// The operations the fake changes; every other one of the list is the system's own, reached
// through the using-directive.
namespace faked {

using namespace native;
using platform::kNoFile;
using platform::kStreamPosition;

int OpenFile(const char* name, bool mustExist, File& file, OpenFailure& failure) {
  if (failsNow(Op::Open)) {
    noteTarget(name);
    file = kNoFile;
    // The kind of failure is derived from the armed error, so the caller gets a pair that agrees:
    // ENOENT gives NotFound, EWOULDBLOCK gives InUse.
    failure = armed.osError == ENOENT        ? OpenFailure::NotFound
              : armed.osError == EWOULDBLOCK ? OpenFailure::InUse
                                             : OpenFailure::Other;
    return armed.osError;
  }
  if (leavesDirectory(name)) {
    file = kNoFile;
    failure = OpenFailure::Other;
    return EACCES;
  }
  return native::OpenFile(name, mustExist, file, failure);
}

int OpenShared(const char* name, File& file) {
  if (failsNow(Op::Open)) {
    noteTarget(name);
    return armed.osError;
  }
  return native::OpenShared(name, file);
}

int RemoveFile(const char* name) {
  if (failsNow(Op::Delete)) {
    noteTarget(name);
    return armed.osError;
  }
  if (leavesDirectory(name)) return EACCES;
  return native::RemoveFile(name);
}

int ClaimName(const char* name, File& claim, bool& created, OpenFailure& failure) {
  claim = kNoFile;
  created = false;
  if (failsNow(Op::Open)) {
    noteTarget(name);
    failure = armed.osError == EWOULDBLOCK ? OpenFailure::InUse : OpenFailure::Other;
    return armed.osError;
  }
  if (leavesDirectory(name)) {
    failure = OpenFailure::Other;
    return EACCES;
  }
  // RemoveFile here is the faked one, so a deletion made through it is counted, can be failed and
  // stays confined.
  int osError = native::ClaimNameWith(name, claim, created, failure, RemoveFile);
  // An entry is taken only when the claim made a new file; claiming an existing one uses none.
  if (osError == 0 && created && !takeEntry()) {
    // The native release is called directly, because the faked one would give back an entry that
    // was never taken.
    native::ReleaseClaim(name, claim, created);
    claim = kNoFile;
    created = false;
    failure = OpenFailure::Other;
    return ENOSPC;
  }
  return osError;
}

int ReplaceClaimed(const char* name, File claim, bool created, File& file, File& retired,
                   OpenFailure& failure) {
  // A created claim took its entry in ClaimName. Replacing an existing file needs one more, since
  // the old file holds its own until it is closed: with 1 free the count drops to 0 here and
  // returns to 1 in CloseRemoved.
  if (!created && !takeEntry()) {
    // The old name is deleted, then the new file cannot be made: the old one is closed.
    file = kNoFile;
    retired = kNoFile;
    if (RemoveFile(name) != 0) {
      file = claim;   // an old file kept is the unit's, as the system's own replacement does
      failure = OpenFailure::None;
      return 0;
    }
    // Closed natively, without the pause or the wait, and not counted among the removed files
    // closed. The entry given back is the old file's.
    native::CloseRemoved(claim);
    giveEntryBack();
    failure = OpenFailure::Other;
    return ENOSPC;
  }
  // The deletion inside is a delete call of its own, counted and failed so.
  int osError = native::ReplaceClaimedWith(name, claim, created, file, retired, failure, RemoveFile);
  if (!created && (osError != 0 || retired == kNoFile)) giveEntryBack();   // no new file after all
  return osError;
}

void ReleaseClaim(const char* name, File claim, bool created) {
  native::ReleaseClaim(name, claim, created);
  if (created) giveEntryBack();
}

int OpenReplacing(const char* name, File& file, File& retired, OpenFailure& failure) {
  retired = kNoFile;
  if (failsNow(Op::Open)) {
    noteTarget(name);
    file = kNoFile;
    failure = armed.osError == EWOULDBLOCK ? OpenFailure::InUse : OpenFailure::Other;
    return armed.osError;
  }
  if (leavesDirectory(name)) {
    file = kNoFile;
    failure = OpenFailure::Other;
    return EACCES;
  }
  // The deletion inside the replacing open is a delete call of its own, counted and failed so.
  return native::OpenReplacingWith(name, file, retired, failure, RemoveFile);
}

void CloseRemoved(File file) {
  if (removedPause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(removedPause));
  if (removedUntilFirstWrite && std::this_thread::get_id() != removedGateOpener) {
    std::unique_lock<std::mutex> guard(firstWriteLock);
    // The time limit lets a run that never writes to a file still finish.
    firstWriteCame.wait_for(guard, std::chrono::seconds(10),
                            [] { return removedClosedAtFirstWrite >= 0; });
  }
  native::CloseRemoved(file);
  giveEntryBack();
  // Counted after the native close, so the number noted at the first write covers finished closes
  // only.
  ++removedClosed;
}

int FreeSpaceOf(File file, uint64_t& byteCount) {
  if (freeSpace == kSystemFreeSpace) return native::FreeSpaceOf(file, byteCount);
  // With an error set the count is 0, whatever byteCount the test gave.
  byteCount = freeSpaceError != 0 ? 0 : freeSpace;
  return freeSpaceError;
}

int FreeEntriesOf(File file, uint64_t& entryCount) {
  std::unique_lock<std::mutex> guard(entriesLock);
  if (freeEntries == kSystemFreeEntries) {
    // The lock guards only the fake's count and is not held during the system's query.
    guard.unlock();
    return native::FreeEntriesOf(file, entryCount);
  }
  entryCount = freeEntriesError != 0 ? 0 : freeEntries;
  return freeEntriesError;
}

int WriteAt(File file, int64_t offset, const void* bytes, size_t byteCount) {
  // Console output goes to the stream position and does not count as the first write. The value is
  // tested again under the lock so that only one thread stores it.
  if (offset != kStreamPosition && removedClosedAtFirstWrite < 0) {
    std::lock_guard<std::mutex> guard(firstWriteLock);
    if (removedClosedAtFirstWrite < 0) removedClosedAtFirstWrite = removedClosed.load();
    firstWriteCame.notify_all();
  }
  if (recordingWrites && offset != kStreamPosition) {
    std::lock_guard<std::mutex> guard(writeCallsLock);
    // Recorded before any fault is applied, so a write that fails or is cut short appears with the
    // full size asked for.
    writeCalls->push_back({OpenFileName(file), offset, byteCount});
  }
  // This limit works apart from failOnCall, and a write it stops is not counted. With a limit of
  // 100, 20 bytes at offset 90 would end at 110: 10 are written and the call fails. At offset 100
  // nothing is written.
  if (armed.fileSizeLimit >= 0 && offset != kStreamPosition &&
      offset + int64_t(byteCount) > armed.fileSizeLimit) {
    noteTarget(file);
    if (offset < armed.fileSizeLimit)
      (void)native::WriteAt(file, offset, bytes, size_t(armed.fileSizeLimit - offset));
    return armed.osError;
  }
  // Writes to other files leave before failsNow, so they do not advance the count.
  if (armed.onlyFile != nullptr && OpenFileName(file) != armed.onlyFile)
    return native::WriteAt(file, offset, bytes, byteCount);
  if (failsNow(Op::Write)) {
    noteTarget(file);
    // Of 10 bytes 5 are written; a single byte is not written at all. A short write reports ENOSPC
    // and ignores osError.
    if (armed.shortWrite && byteCount > 1) (void)native::WriteAt(file, offset, bytes, byteCount / 2);
    return armed.shortWrite ? ENOSPC : armed.osError;
  }
  return native::WriteAt(file, offset, bytes, byteCount);
}

int Truncate(File file, int64_t length) {
  if (failsNow(Op::Truncate)) {
    noteTarget(file);
    return armed.osError;
  }
  return native::Truncate(file, length);
}

int ReadAt(File file, int64_t offset, unsigned char* bytes, size_t capacity, size_t& byteCount) {
  // The range is judged by the capacity asked for, its end excluded. With the spot at 100, 4 bytes
  // from offset 96 can be read, but 5 fail. Such a failure is not counted as a read call.
  if (armed.unreadableOffset >= 0 && armed.onlyFile != nullptr && offset != kStreamPosition &&
      offset <= armed.unreadableOffset && armed.unreadableOffset < offset + int64_t(capacity) &&
      OpenFileName(file) == armed.onlyFile) {
    noteTarget(file);
    byteCount = 0;
    return armed.osError;
  }
  if (failsNow(Op::Read)) {
    noteTarget(file);
    byteCount = 0;
    return armed.osError;
  }
  return native::ReadAt(file, offset, bytes, capacity, byteCount);
}

int Close(File file) {
  if (failsNow(Op::Close)) {
    // The name is looked up before the close, while the handle still refers to the file.
    noteTarget(file);
    (void)native::Close(file);   // the descriptor is gone all the same, as after a failed close
    return armed.osError;
  }
  return native::Close(file);
}

void ShowMessageBox(const char* caption, const char* text, size_t textLength, bool toForeground) {
  // The last byte is never written and stays zero, so a longer caption is cut at 63 characters and
  // still ends.
  std::strncpy(lastCaption, caption, sizeof lastCaption - 1);
  // The length given decides, not a terminator in the text; at most 1023 bytes are kept.
  size_t kept = textLength < sizeof lastText - 1 ? textLength : sizeof lastText - 1;
  std::memcpy(lastText, text, kept);
  lastText[kept] = 0;
  if (!quietBoxes) native::ShowMessageBox(caption, text, textLength, toForeground);
}

size_t ExecutableFolder(char* folder, size_t capacity) {
  if (executableFolder == nullptr) return native::ExecutableFolder(folder, capacity);
  size_t length = std::strlen(executableFolder);
  // The terminator must fit too: a folder of 9 characters needs a capacity of 10. Otherwise 0 is
  // returned and the buffer is left untouched.
  if (length == 0 || length >= capacity) return 0;
  std::memcpy(folder, executableFolder, length + 1);
  return length;
}

uint64_t AllocatableBytes() {
  uint64_t bytes = native::AllocatableBytes();
  // The cap can only lower the system's figure, never raise it.
  return allocatableCap != 0 && allocatableCap < bytes ? allocatableCap : bytes;
}

[[noreturn]] void ExitProcess(int exitStatus) {
  if (exitHandler != nullptr) exitHandler(exitStatus);
  native::ExitProcess(exitStatus);
}

}  // namespace faked

namespace platform {

// Each entry of the operations list becomes a function in platform that forwards to the same name
// in faked. An operation redefined there hides the native one.
#define PLATFORM_OPERATION(kind, result, name, parameters, arguments) \
  result name parameters { PLATFORM_FORWARD(kind, faked::name arguments) }
#include "platform/operations.def"
#undef PLATFORM_OPERATION

}  // namespace platform

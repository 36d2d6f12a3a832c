// Field blocks: each block covers the file bytes from where the block before ended, B of them or
// fewer near the end of the values, and owns the records whose place (the offset just after the
// CR before them, whose byte is dropped) falls inside it.
// A worker finds its first place from the first CR it sees, which is a guess; the guess is taken
// only when it is the place where the block before ended, so a file that confuses it (a CR right
// after a CR, a record longer than the overlap) is read by the statements from there.
#include "conversion/field_blocks.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "conversion/ordered_tasks.h"
#include "platform/platform.h"
#include "textio/error_numbers.h"
#include "textio/free_form_reader.h"

namespace {

// Where a slot's block is: being read and scanned, waiting for its decision, or decided with
// values still to be put in place (they may be put in place by any worker).
enum class SlotState { Free, Scanning, Scanned, CopyPending, Copying };

// One block's bytes and results, in a slot that the block holds from its claim until its values
// are in place (or it is dropped).
struct BlockSlot {
  unsigned char* bytes = nullptr;   // the range read, then a stop byte
  float* values = nullptr;
  SlotState state = SlotState::Free;
  int64_t block = -1;               // the block that holds the slot, or held it last
  int scanStatus = 0;
  int64_t start = 0;                // decided: where its values go, and how many
  int64_t taking = 0;
  int64_t blockStart = 0;           // the bytes whose records the block owns
  int64_t blockEnd = 0;
  // The chain after the block's decision: the read bound and the place. The block that takes the
  // slot next is cut from them, so every block's bytes are the same whatever the timing.
  int64_t boundAfter = 0;
  int64_t placeAfter = 0;
  int64_t entryOffset = -1;         // the place of the first record, -1: none found
  int64_t exitOffset = 0;           // the place after the last record taken
  int64_t valueCount = 0;
  bool complete = false;            // every record owned by the block was taken
  int osError = 0;
  int64_t readStart = 0;            // the file offset of the range read
};

// Where the chain stood after a block that let the next one go on.
struct ChainPoint {
  int64_t placeOffset = 0;
  int64_t taken = 0;
  int64_t recordsRead = 0;
};

struct BlockWork {
  platform::File file = platform::kNoFile;
  int64_t startOffset = 0;          // the place of the first value record
  bool dropFirst = false;           // the byte there is dropped (always, after a record end)
  int64_t fileSize = 0;
  int64_t blockBytes = 0;
  int64_t overlapBytes = 0;
  int64_t slotCount = 0;
  std::unique_ptr<BlockSlot[]> slots;
  std::unique_ptr<unsigned char[]> byteStore;
  std::unique_ptr<float[]> valueStore;
  int64_t slotByteCapacity = 0;
  int64_t slotValueCapacity = 0;
  int64_t blockCapacity = 0;        // the most blocks there can be: one chain point each
  int64_t minimumBlockBytes = 0;    // a block is no smaller, except the file's last
  int64_t workerCount = 1;
  // No block reads past this offset: the end of the earliest load in which one thread could
  // read the last value, worked out from the chain's place and the values still to come.
  int64_t readBound = 0;
  int64_t startBound = 0;           // the bound at the blocks' start
  bool windowClosed = false;        // the blocks ended there: the rest is too short for them
  // The chain of decisions, made in block order under chainLock by whichever worker finds the
  // next block scanned: where each block's values go, and whether the blocks end there.
  std::mutex chainLock;
  std::condition_variable changed;  // a slot freed, values to put in place, or the end
  int64_t nextBlock = 0;            // the next block to claim
  int64_t claimOffset = 0;          // where its bytes start
  int64_t chainNext = 0;            // the block whose decision is next
  int64_t copyNext = 0;             // the first decided block whose copy nobody has taken
  int scansInFlight = 0;
  bool ended = false;               // no later block is taken
  float* values = nullptr;
  int64_t count = 0;
  int64_t taken = 0;
  int64_t recordsRead = 0;          // the unit's records read, with the values taken so far
  int64_t placeOffset = 0;          // where the next record's place is, when known
  bool placeDropsFirst = false;
  std::unique_ptr<ChainPoint[]> chainPoints;   // one per block decided so far
  int64_t chainPointCount = 0;
  int64_t startRecordsRead = 0;
};

}  // namespace

// Reads the whole range at offset, several calls where the system gives fewer bytes (the end of
// the file gives 0). Returns 0 or the OS error, with byteCount the bytes read.
static int readRange(platform::File file, int64_t offset, unsigned char* bytes, size_t capacity,
                     size_t& byteCount) {
  byteCount = 0;
  while (byteCount < capacity) {
    size_t got = 0;
    if (int osError = platform::ReadAt(file, offset + int64_t(byteCount), bytes + byteCount,
                                       capacity - byteCount, got);
        osError != 0)
      return osError;
    if (got == 0) break;
    byteCount += got;
  }
  return 0;
}

// Reads and scans the block into its slot; returns 0 or the read error (with the slot's osError).
static int scanBlock(BlockWork& work, BlockSlot& slot, int64_t taskIndex) {
  slot.entryOffset = -1;
  slot.exitOffset = 0;
  slot.valueCount = 0;
  slot.complete = false;
  slot.osError = 0;
  const int64_t blockStart = slot.blockStart;
  const int64_t blockEnd = slot.blockEnd;
  // From one byte before the block, so that a CR just before it gives the first place.
  const int64_t readStart = taskIndex == 0 ? blockStart : blockStart - 1;
  slot.readStart = readStart;
  int64_t readEnd = blockEnd + work.overlapBytes;
  if (readEnd > work.fileSize) readEnd = work.fileSize;
  size_t byteCount = 0;
  if (readEnd > readStart) {
    if (int osError = readRange(work.file, readStart, slot.bytes, size_t(readEnd - readStart),
                                byteCount);
        osError != 0) {
      slot.osError = osError;
      return errors::kReadFailed;
    }
  }
  const unsigned char* const rangeStart = slot.bytes;
  const unsigned char* limit = rangeStart + byteCount;
  // 0x1A ends the file: no record reaching it is taken here.
  if (const void* mark = std::memchr(rangeStart, 0x1A, byteCount); mark != nullptr)
    limit = static_cast<const unsigned char*>(mark);
  slot.bytes[limit - rangeStart] = 0;   // the stop byte after the range, no part of a number

  const unsigned char* entry = rangeStart;
  bool dropFirst = work.dropFirst;
  if (taskIndex != 0) {
    const void* carriage = std::memchr(rangeStart, '\r', size_t(limit - rangeStart));
    if (carriage == nullptr) return 0;   // no place found: the chain ends here
    entry = static_cast<const unsigned char*>(carriage) + 1;
    dropFirst = true;
  }
  slot.entryOffset = readStart + (entry - rangeStart);
  const unsigned char* const startLimit = rangeStart + (blockEnd - readStart);
  const unsigned char* next = entry;
  const unsigned char* lastRecordStart = nullptr;
  slot.valueCount = ScanPlainRecords(entry, limit, startLimit, dropFirst, slot.values,
                                     work.slotValueCapacity, next, lastRecordStart);
  slot.exitOffset = readStart + (next - rangeStart);
  // Stopped before its end: the record at the exit is one the statements must read.
  slot.complete = slot.exitOffset >= blockEnd && slot.valueCount < work.slotValueCapacity;
  return 0;
}

static uint64_t blockCost(const BlockWork& work) {
  return uint64_t(work.slotByteCapacity) + uint64_t(work.slotValueCapacity) * sizeof(float);
}

// Moves the chain's place back to the last place at or before loadStart (the blocks' start when
// there is none), with the values taken and records read there.
static void backUpTo(BlockWork& work, int64_t loadStart) {
  int64_t point = work.chainPointCount;
  while (point > 0 && work.chainPoints[size_t(point - 1)].placeOffset > loadStart) --point;
  if (point == 0) {
    work.placeOffset = work.startOffset;
    work.placeDropsFirst = work.dropFirst;
    work.taken = 0;
    work.recordsRead = work.startRecordsRead;
  } else {
    const ChainPoint& back = work.chainPoints[size_t(point - 1)];
    work.placeOffset = back.placeOffset;
    work.placeDropsFirst = true;
    work.taken = back.taken;
    work.recordsRead = back.recordsRead;
  }
}

// The block's decision, in its turn: whether its first place is where the block before ended,
// how many of its values are taken and where they go. Returns how many from where (start).
static int64_t decideBlock(BlockWork& work, int64_t taskIndex, int scanStatus, int64_t& start) {
  const BlockSlot& slot = work.slots[size_t(taskIndex % work.slotCount)];
  start = work.taken;
  if (scanStatus != 0) {
    // A block that cannot be read ends the blocks without a failure: the statements go on and
    // meet the fault where one thread meets it, if they reach it at all. One thread's loads fall
    // on multiples of the buffer size; the spot lies in the load holding the range's start or
    // later, and after the load the statements had when the blocks began. The statements go on
    // from the last place at or before that load's start, so they cross into it at the record
    // and column where one thread does.
    const int64_t buffer = int64_t(kReadBufferBytes);
    int64_t spotLoad = slot.readStart - slot.readStart % buffer;
    const int64_t afterStart = work.startOffset - work.startOffset % buffer + buffer;
    if (spotLoad < afterStart) spotLoad = afterStart;
    backUpTo(work, spotLoad);
    work.ended = true;
    return 0;
  }
  const bool placeAgrees = slot.entryOffset == work.placeOffset &&
                           (taskIndex != 0 || work.dropFirst == work.placeDropsFirst);
  if (!placeAgrees) {
    work.ended = true;   // the statements take over at the place
    return 0;
  }
  int64_t taking = slot.valueCount;
  if (taking > work.count - work.taken) taking = work.count - work.taken;
  work.taken += taking;
  work.recordsRead += taking;
  if (taking < slot.valueCount || work.taken == work.count) {
    work.ended = true;   // every value is read
    if (taking == slot.valueCount) work.placeOffset = slot.exitOffset;
    work.placeDropsFirst = true;
    return taking;
  }
  work.placeOffset = slot.exitOffset;
  work.placeDropsFirst = true;
  work.chainPoints[size_t(work.chainPointCount++)] = {work.placeOffset, work.taken, work.recordsRead};
  if (!slot.complete) work.ended = true;   // the statements read the record at the exit
  return taking;
}

// The end of the earliest 8 KiB load (one thread's loads start at multiples of the buffer size)
// that can hold the last value's record end, when valuesLeft values follow the place: the first
// needs a byte and its CR after the place and its dropped byte, every later one a dropped byte,
// a byte and a CR. Whatever one thread meets before (a fault, the end of the file), it reads at
// least this far when the file holds all its values; never past the end of the file.
static int64_t readBoundFrom(const BlockWork& work, int64_t place, int64_t valuesLeft) {
  const int64_t buffer = int64_t(kReadBufferBytes);
  if (valuesLeft > work.fileSize) return work.fileSize;
  const int64_t earliestEnd = place + 3 * valuesLeft - 1;   // one past the earliest last CR
  const int64_t loadEnd = (earliestEnd + buffer - 1) / buffer * buffer;
  return loadEnd < work.fileSize ? loadEnd : work.fileSize;
}

// The end of the next block, cut under the read bound and from the place of one state of the
// chain: a block of blockBytes, or less where the bound leaves less room than the threads could
// take in such blocks (then each block takes a share of the room, so that all threads still
// work), but not less than the minimum unless it is the file's last. False when there is no room.
static bool nextBlockEnd(const BlockWork& work, int64_t bound, int64_t place, int64_t& blockEnd) {
  const int64_t start = work.claimOffset;
  if (work.nextBlock >= work.blockCapacity || start >= work.fileSize) return false;
  blockEnd = start + work.blockBytes;
  if (bound >= work.fileSize) {
    if (blockEnd > work.fileSize) blockEnd = work.fileSize;
    return true;
  }
  // The read goes overlapBytes past the block's end, and stays within the bound.
  const int64_t room = bound - work.overlapBytes - start;
  if (room < work.minimumBlockBytes) return false;
  // The share of one thread in the whole window from the chain's place, so that one round of
  // claims fills the window in as many blocks as there are threads.
  const int64_t window = bound - work.overlapBytes - place;
  int64_t size = work.blockBytes;
  if (window / work.workerCount < size) size = window / work.workerCount;
  if (size < work.minimumBlockBytes) size = work.minimumBlockBytes;
  blockEnd = start + (size < room ? size : room);
  return true;
}

// Decides every scanned block whose turn has come, under chainLock: the block after the last
// decided one, as long as it is scanned. A block that takes values waits for a worker to put them
// in place; the others, and every block after the end, give their slot back at once.
static void advanceChain(BlockWork& work) {
  while (!work.ended && work.chainNext < work.nextBlock) {
    BlockSlot& slot = work.slots[size_t(work.chainNext % work.slotCount)];
    if (slot.state != SlotState::Scanned || slot.block != work.chainNext) return;
    slot.taking = decideBlock(work, work.chainNext, slot.scanStatus, slot.start);
    slot.state = slot.taking > 0 ? SlotState::CopyPending : SlotState::Free;
    work.chainNext += 1;
    const int64_t bound = readBoundFrom(work, work.placeOffset, work.count - work.taken);
    if (bound > work.readBound) {
      work.readBound = bound;
      work.changed.notify_all();   // a worker may wait for room to claim a block
    }
    slot.boundAfter = work.readBound;
    slot.placeAfter = work.placeOffset;
    // Every block claimed is decided: a worker may wait to cut the next from this state.
    if (work.chainNext == work.nextBlock) work.changed.notify_all();
  }
}

// A worker's loop: put decided values in place first (that frees their slots), else read and
// scan the next block when its slot is free, else wait. It leaves once nothing is left to claim
// and every decided block's values are in place or taken by another worker.
static void blockWorker(BlockWork& work) {
  std::unique_lock<std::mutex> guard(work.chainLock);
  for (;;) {
    while (work.copyNext < work.chainNext) {
      BlockSlot& slot = work.slots[size_t(work.copyNext % work.slotCount)];
      const bool pending = slot.state == SlotState::CopyPending && slot.block == work.copyNext;
      work.copyNext += 1;
      if (!pending) continue;
      slot.state = SlotState::Copying;
      guard.unlock();
      std::memcpy(work.values + slot.start, slot.values, size_t(slot.taking) * sizeof(float));
      guard.lock();
      slot.state = SlotState::Free;
      work.changed.notify_one();
    }
    const bool claimable = !work.ended && work.claimOffset < work.fileSize &&
                           work.nextBlock < work.blockCapacity;
    BlockSlot& nextSlot = work.slots[size_t(work.nextBlock % work.slotCount)];
    int64_t blockEnd = 0;
    bool roomForBlock = false;
    if (claimable && nextSlot.state == SlotState::Free) {
      // The block is cut from the chain after the decision of the block that held its slot (that
      // block is decided once its slot is free), or from the blocks' start; where that leaves no
      // room, from the chain after the block just before, once every block claimed is decided.
      const bool early = work.nextBlock < work.slotCount;
      roomForBlock = nextBlockEnd(work, early ? work.startBound : nextSlot.boundAfter,
                                  early ? work.startOffset : nextSlot.placeAfter, blockEnd);
      if (!roomForBlock && work.chainNext == work.nextBlock) {
        roomForBlock = nextBlockEnd(work, work.readBound, work.placeOffset, blockEnd);
        if (!roomForBlock) {
          // No block in flight can widen the bound: the few values left go to the statements.
          work.ended = true;
          work.windowClosed = true;
          work.changed.notify_all();
          continue;
        }
      }
    }
    if (roomForBlock) {
      BlockSlot& slot = nextSlot;
      {
        const int64_t block = work.nextBlock++;
        slot.block = block;
        slot.blockStart = work.claimOffset;
        slot.blockEnd = blockEnd;
        work.claimOffset = blockEnd;
        slot.state = SlotState::Scanning;
        work.scansInFlight += 1;
        guard.unlock();
        const int scanStatus = scanBlock(work, slot, block);
        guard.lock();
        work.scansInFlight -= 1;
        slot.scanStatus = scanStatus;
        slot.state = SlotState::Scanned;
        if (work.ended) slot.state = SlotState::Free;   // a block after the end is dropped
        advanceChain(work);
        if (work.ended) {
          // Blocks scanned after the end give their slots back.
          for (int64_t index = 0; index < work.slotCount; ++index)
            if (work.slots[size_t(index)].state == SlotState::Scanned)
              work.slots[size_t(index)].state = SlotState::Free;
          work.changed.notify_all();
        } else if (work.copyNext < work.chainNext) {
          work.changed.notify_one();   // a value copy another worker may take
        }
        continue;
      }
    }
    if (work.copyNext < work.chainNext) continue;
    // Nothing to claim: done when nothing is in flight either.
    if (!claimable && work.scansInFlight == 0) {
      work.changed.notify_all();
      return;
    }
    work.changed.wait(guard);
  }
}

int ReadValueBlocks(Units& units, int32_t unitNumber, float* values, int64_t count,
                    const ParallelPlan& plan, int64_t& valuesRead, bool& restForStatements) {
  valuesRead = 0;
  restForStatements = false;
  RecordReadPlace start;
  if (count <= 0 || !NextReadPlace(units, unitNumber, start)) return 0;
  BlockWork work;
  work.file = start.file;
  work.startOffset = start.fileOffset;
  work.dropFirst = start.dropFirst;
  work.values = values;
  work.count = count;
  work.recordsRead = start.recordsRead;
  work.startRecordsRead = start.recordsRead;
  work.placeOffset = work.startOffset;
  work.placeDropsFirst = work.dropFirst;
  if (platform::FileSize(work.file, work.fileSize) != 0 || work.fileSize <= work.startOffset)
    return 0;   // the statements meet whatever this is
  work.blockBytes = plan.fieldBlockBytes > 16 ? plan.fieldBlockBytes : 16;
  work.overlapBytes = plan.fieldOverlapBytes > 0 ? plan.fieldOverlapBytes : 0;
  const int64_t taskCount = (work.fileSize - work.startOffset + work.blockBytes - 1) / work.blockBytes;
  // Blocks are cut shorter only where the read bound cuts them, down to a sixty-fourth.
  work.minimumBlockBytes = work.blockBytes / 64 > 16 ? work.blockBytes / 64 : 16;
  work.workerCount = int64_t(plan.threadCount) < taskCount ? plan.threadCount : taskCount;
  work.blockCapacity = (work.fileSize - work.startOffset) / work.minimumBlockBytes + 2;
  work.claimOffset = work.startOffset;
  work.readBound = readBoundFrom(work, work.startOffset, count);
  work.startBound = work.readBound;
  int64_t firstEnd = 0;
  if (!nextBlockEnd(work, work.readBound, work.startOffset, firstEnd)) {
    restForStatements = true;   // too few values for a block: the statements read them
    return 0;
  }
  // A record takes at least a digit and its CR, and a dropped byte more before every later one.
  work.slotByteCapacity = work.blockBytes + work.overlapBytes + 2;
  work.slotValueCapacity = (work.blockBytes + work.overlapBytes + 1) / 3 + 1;
  const uint64_t cost = blockCost(work);
  int64_t slotCount = int64_t(plan.stageBudgetBytes / cost);
  if (slotCount < 1) slotCount = 1;
  if (slotCount > taskCount) slotCount = taskCount;
  work.slotCount = slotCount;
  work.slots.reset(new (std::nothrow) BlockSlot[size_t(slotCount)]);
  work.byteStore.reset(new (std::nothrow) unsigned char[size_t(slotCount * work.slotByteCapacity)]);
  work.valueStore.reset(new (std::nothrow) float[size_t(slotCount * work.slotValueCapacity)]);
  work.chainPoints.reset(new (std::nothrow) ChainPoint[size_t(work.blockCapacity)]);
  // One task per worker, each a worker's whole loop.
  const int workerCount = int64_t(plan.threadCount) < taskCount ? plan.threadCount : int(taskCount);
  TaskBoard board;
  const bool boardReady = PrepareTasks(board, workerCount, workerCount) && work.chainPoints != nullptr;
  // Without room for the blocks the statements read the file, as a single thread does.
  if (work.slots == nullptr || work.byteStore == nullptr ||
      work.valueStore == nullptr || !boardReady)
    return 0;
  for (int64_t slotIndex = 0; slotIndex < slotCount; ++slotIndex) {
    work.slots[size_t(slotIndex)].bytes = work.byteStore.get() + slotIndex * work.slotByteCapacity;
    work.slots[size_t(slotIndex)].values = work.valueStore.get() + slotIndex * work.slotValueCapacity;
  }

  // The slots bound the blocks in flight: a block is claimed only when its slot is free.
  const int status = RunOrderedTasks(
      board, 0, [](int64_t) { return uint64_t(0); },
      [&work](int64_t, int) {
        blockWorker(work);
        return 0;
      },
      [](int64_t, int) { return kTakeContinue; });
  if (status != 0) return status;
  RecordReadPlace next{work.file, work.placeOffset, work.placeDropsFirst, work.recordsRead};
  if (!RestartRecordsAt(units, unitNumber, next)) {
    // The load that holds the place cannot be read, though the blocks read bytes of it before
    // the place: one thread meets the fault at the record that first reaches into that load.
    // The statements go on from the last place at or before the load's start, as after a block
    // that cannot be read.
    const int64_t buffer = int64_t(kReadBufferBytes);
    backUpTo(work, work.placeOffset - work.placeOffset % buffer);
    next = RecordReadPlace{work.file, work.placeOffset, work.placeDropsFirst, work.recordsRead};
    (void)RestartRecordsAt(units, unitNumber, next);
  }
  valuesRead = work.taken;
  restForStatements = work.windowClosed;
  return 0;
}

// The old files that replacing openings deleted, closed on a thread of their own: closing is what
// gives a deleted file's space back, which for a large mesh file takes longer than writing much
// of a new one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "platform/platform.h"

constexpr size_t kRemovedFilesWaiting = 64;   // open files held for the closer at most

// A bounded queue of deleted files and the thread that closes them.
struct RemovedFiles {
  std::mutex lock;
  std::condition_variable changed;
  platform::File waiting[kRemovedFilesWaiting];
  size_t first = 0;
  size_t count = 0;
  bool finishing = false;
  bool started = false;
  std::thread closer;
};

// Starts the closer. Returns false when no thread can be started; the files are then closed by
// whoever hands them over.
bool StartRemovedFiles(RemovedFiles& files);
// Hands a deleted file to the closer, or closes it here when the queue is full or not started.
void HandOverRemoved(RemovedFiles* files, platform::File file);
// Closes what is still waiting and ends the closer; it can be started again after.
void FinishRemovedFiles(RemovedFiles& files);

// The old files that replacing openings deleted, closed on a thread of their own: closing is what
// gives a deleted file's space back, which for a large mesh file takes longer than writing much
// of a new one. The closer holds them open meanwhile, so it may hold only as many as the run can
// spare beside what one thread keeps open, in open files and in file system entries alike, and it
// is emptied before the run writes when the disk may need their space.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
  size_t count = 0;                        // held: waiting, or being closed (the first)
  size_t capacity = kRemovedFilesWaiting;  // held at most; a file beyond is closed where handed over
  bool finishing = false;
  bool started = false;
  std::thread closer;
};

// Starts the closer. Returns false when no thread can be started; the files are then closed by
// whoever hands them over.
bool StartRemovedFiles(RemovedFiles& files);
// How many deleted files the closer may hold when openable more files may still be had (opened,
// or created on the file system) and the run needs spare of them itself (one thread's way holds
// none).
size_t RemovedFilesCapacity(uint64_t openable, uint64_t spare);
// Sets how many files the closer may hold from now on (at most kRemovedFilesWaiting).
void LimitRemovedFiles(RemovedFiles& files, size_t capacity);
// Hands a deleted file to the closer, or closes it here when the closer holds its capacity or is
// not started.
void HandOverRemoved(RemovedFiles* files, platform::File file);
// Returns once every file handed over is closed; the closer stays for more.
void DrainRemovedFiles(RemovedFiles& files);
// Closes what is still waiting and ends the closer; it can be started again after, with the full
// capacity.
void FinishRemovedFiles(RemovedFiles& files);

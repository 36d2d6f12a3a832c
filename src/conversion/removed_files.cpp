// The closer of deleted files: one thread, a ring of waiting files, closed in the order given. A
// file counts as held until its close has returned, for that is when its descriptor and its space
// are given back.
#include "conversion/removed_files.h"

static void closeWaiting(RemovedFiles& files) {
  platform::SetUpThread();
  std::unique_lock<std::mutex> guard(files.lock);
  for (;;) {
    files.changed.wait(guard, [&] { return files.count > 0 || files.finishing; });
    if (files.count == 0) return;
    platform::File file = files.waiting[files.first];
    guard.unlock();
    platform::CloseRemoved(file);
    guard.lock();
    files.first = (files.first + 1) % kRemovedFilesWaiting;
    files.count -= 1;
    if (files.count == 0) files.changed.notify_all();   // a drain waits for this
  }
}

bool StartRemovedFiles(RemovedFiles& files) {
  if (files.started) return true;
  files.finishing = false;
  files.capacity = kRemovedFilesWaiting;
  // The standard library tells of a thread that cannot be started only by an exception: then
  // every file is closed where it is handed over.
  try {
    files.closer = std::thread(closeWaiting, std::ref(files));
  } catch (...) {
    return false;
  }
  files.started = true;
  return true;
}

size_t RemovedFilesCapacity(uint64_t openable, uint64_t spare) {
  if (openable <= spare) return 0;
  return openable - spare < kRemovedFilesWaiting ? size_t(openable - spare) : kRemovedFilesWaiting;
}

void LimitRemovedFiles(RemovedFiles& files, size_t capacity) {
  std::lock_guard<std::mutex> guard(files.lock);
  files.capacity = capacity < kRemovedFilesWaiting ? capacity : kRemovedFilesWaiting;
}

void HandOverRemoved(RemovedFiles* files, platform::File file) {
  if (files != nullptr && files->started) {
    std::lock_guard<std::mutex> guard(files->lock);
    if (files->count < files->capacity) {
      files->waiting[(files->first + files->count) % kRemovedFilesWaiting] = file;
      files->count += 1;
      files->changed.notify_all();
      return;
    }
  }
  platform::CloseRemoved(file);
}

void DrainRemovedFiles(RemovedFiles& files) {
  std::unique_lock<std::mutex> guard(files.lock);
  files.changed.wait(guard, [&] { return files.count == 0; });
}

void FinishRemovedFiles(RemovedFiles& files) {
  if (!files.started) return;
  {
    std::lock_guard<std::mutex> guard(files.lock);
    files.finishing = true;
    files.changed.notify_all();
  }
  files.closer.join();
  files.started = false;
}

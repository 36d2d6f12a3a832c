// The closer of deleted files: one thread, a ring of waiting files, closed in the order given.
#include "conversion/removed_files.h"

static void closeWaiting(RemovedFiles& files) {
  platform::SetUpThread();
  std::unique_lock<std::mutex> guard(files.lock);
  for (;;) {
    files.changed.wait(guard, [&] { return files.count > 0 || files.finishing; });
    if (files.count == 0) return;
    platform::File file = files.waiting[files.first];
    files.first = (files.first + 1) % kRemovedFilesWaiting;
    files.count -= 1;
    guard.unlock();
    platform::CloseRemoved(file);
    guard.lock();
  }
}

bool StartRemovedFiles(RemovedFiles& files) {
  if (files.started) return true;
  files.finishing = false;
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

void HandOverRemoved(RemovedFiles* files, platform::File file) {
  if (files != nullptr && files->started) {
    std::lock_guard<std::mutex> guard(files->lock);
    if (files->count < kRemovedFilesWaiting) {
      files->waiting[(files->first + files->count) % kRemovedFilesWaiting] = file;
      files->count += 1;
      files->changed.notify_one();
      return;
    }
  }
  platform::CloseRemoved(file);
}

void FinishRemovedFiles(RemovedFiles& files) {
  if (!files.started) return;
  {
    std::lock_guard<std::mutex> guard(files.lock);
    files.finishing = true;
    files.changed.notify_one();
  }
  files.closer.join();
  files.started = false;
}

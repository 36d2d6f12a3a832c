// The importer's parallel loops: parts of a job taken in turn by a few threads and the caller's
// own, so that a thread the system refuses only means fewer hands, never a part left undone.
#pragma once

#include <atomic>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace importer {

// Runs work(part) once for every part from 0 to partCount - 1 on up to partCount threads, the
// calling one among them, and returns when all are done: true, or false when a part ran out of
// memory (the parts after it are then left undone).
template <typename Work>
[[nodiscard]] bool RunParts(int partCount, Work&& work) {
  std::atomic<int> nextPart{0};
  std::atomic<bool> outOfMemory{false};
  auto takeParts = [&] {
    // Memory refused inside a part is reported by a throw; it is caught here, at the edge of
    // the thread that would otherwise end the process.
    try {
      for (int part = nextPart++; part < partCount; part = nextPart++) work(part);
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
      nextPart = partCount;
    }
  };
  std::vector<std::thread> threads;
  // The standard library reports a thread the system refuses by throwing; it is caught here, at
  // its edge, and the parts go to the threads there are.
  try {
    threads.reserve(size_t(partCount > 1 ? partCount - 1 : 0));
    for (int helper = 1; helper < partCount; ++helper) threads.emplace_back(takeParts);
  } catch (const std::exception&) {
  }
  takeParts();
  for (std::thread& thread : threads) thread.join();
  return !outOfMemory;
}

}  // namespace importer

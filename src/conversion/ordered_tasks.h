// Numbered tasks done on worker threads and taken back on the calling thread in their order, with
// the memory that done but untaken tasks hold bounded in bytes: the shape of every parallel stage
// of a run, whose output must not depend on timing.
#pragma once

#include <cstdint>

struct OrderedTasks {
  int64_t taskCount = 0;
  // Bytes a task holds from its start until it is taken, the same at every call; a task starts
  // only when the tasks in flight and it fit budgetBytes together, or when none is in flight.
  uint64_t budgetBytes = 0;
  void* context = nullptr;
  uint64_t (*costOf)(void* context, int64_t taskIndex) = nullptr;
  // Does a task on some worker; workerIndex (0 to threads - 1) names the worker's own scratch.
  // Returns 0 or an error number, which the task's take receives.
  int (*produce)(void* context, int64_t taskIndex, int workerIndex) = nullptr;
  // Takes a done task on the calling thread, in task order, with its produce status. Returns 0
  // to go on, or a status that ends the stage: no task starts after it.
  int (*take)(void* context, int64_t taskIndex, int produceStatus) = nullptr;
};

// Runs every task on workerCount threads (at least 1) besides the calling thread, which only
// takes. Returns 0 when every task was taken, or the first non-zero status of a take, once every
// started task has finished. A worker never ends the process.
[[nodiscard]] int RunOrderedTasks(const OrderedTasks& tasks, int workerCount);

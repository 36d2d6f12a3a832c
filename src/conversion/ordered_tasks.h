// Numbered tasks done on several threads and taken back on the calling thread in their order, with
// the memory that done but untaken tasks hold bounded in bytes: the shape of every parallel stage
// of a run, whose output must not depend on timing. The calling thread is one of the workers: it
// takes each task as soon as it is done and does tasks of its own while it waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "platform/platform.h"

// What a take tells the stage: go on, stop without a failure (no task starts after it), or fail
// with an error number (likewise).
struct TakeOutcome {
  enum class Flow { Continue, Stop, Fail };
  Flow flow = Flow::Continue;
  int errorNumber = 0;
};
constexpr TakeOutcome kTakeContinue{};
constexpr TakeOutcome kTakeStop{TakeOutcome::Flow::Stop, 0};
constexpr TakeOutcome TakeFailure(int errorNumber) {
  return TakeOutcome{TakeOutcome::Flow::Fail, errorNumber};
}

namespace ordered_tasks_detail {
struct Shared;
}  // namespace ordered_tasks_detail

// The memory a stage needs besides its tasks' own, made before the stage starts, so that a stage
// that has begun never fails for the lack of it.
struct TaskBoard {
  struct TaskState {
    bool done = false;
    int status = 0;
  };
  int64_t taskCount = 0;
  int threadCount = 1;                          // the calling thread included
  std::unique_ptr<TaskState[]> states;          // one per task
  std::unique_ptr<std::thread[]> threads;       // threadCount - 1 workers
  ordered_tasks_detail::Shared* running = nullptr;   // the stage's state while it runs
};

// Makes the board for taskCount tasks on threadCount threads (at least 1, the calling thread
// included). Returns false without memory for it.
[[nodiscard]] bool PrepareTasks(TaskBoard& board, int64_t taskCount, int threadCount);

namespace ordered_tasks_detail {

struct Shared {
  std::mutex lock;
  std::condition_variable taskDone;   // the taker waits on it for the task it takes next
  std::condition_variable roomMade;   // workers wait on it for room in the budget
  int waitingWorkers = 0;
  int64_t nextTask = 0;               // the next task a thread claims
  int64_t nextTaken = 0;              // the next task the caller takes
  uint64_t bytesInFlight = 0;         // held by tasks claimed and not yet taken
  bool stopping = false;              // a take ended the stage: claim nothing more
  int64_t takenEvents = 0;            // takes and the stop, so that a waiting worker misses none
  int64_t helpEvents = 0;             // new work for help, likewise
};

}  // namespace ordered_tasks_detail

// Tells the workers of the running stage that help has new work: those waiting for room call it
// again, and so does the calling thread when it waits for its next task. For a stage whose help
// gets work from other events than takes (a task's own product, say). Called from the stage's
// produce, take or help while the stage runs.
inline void WakeHelpers(TaskBoard& board) {
  ordered_tasks_detail::Shared& shared = *board.running;
  std::lock_guard<std::mutex> guard(shared.lock);
  shared.helpEvents += 1;
  if (shared.waitingWorkers > 0) shared.roomMade.notify_all();
  shared.taskDone.notify_one();
}

// Runs the tasks of the board: produce(taskIndex, workerIndex) returns 0 or an error number, which
// take(taskIndex, produceStatus) receives on the calling thread, in task order; costOf(taskIndex)
// is the bytes a task holds from its claim until it is taken, the same at every call. A task is
// claimed only when the tasks in flight and it fit budgetBytes together, or when none is in
// flight. workerIndex (0 for the calling thread, up to threadCount - 1) names a worker's own
// scratch. Workers that cannot be started leave their share to the others, the calling thread at
// least. help(workerIndex) is the stage's work besides its tasks: a worker that finds no task it
// may claim (the budget is full, or every task is claimed) calls it before it waits or leaves,
// and tries again while it returns true (it did some). Returns 0 when every task was taken or a
// take stopped the stage, or the error number of the take that failed, once every claimed task
// has finished.
template <typename Cost, typename Produce, typename Take, typename Help>
[[nodiscard]] int RunOrderedTasks(TaskBoard& board, uint64_t budgetBytes, Cost&& costOf,
                                  Produce&& produce, Take&& take, Help&& help) {
  using ordered_tasks_detail::Shared;
  const int64_t taskCount = board.taskCount;
  if (taskCount <= 0) return 0;
  TaskBoard::TaskState* const states = board.states.get();
  for (int64_t taskIndex = 0; taskIndex < taskCount; ++taskIndex) states[taskIndex] = {};
  Shared shared;
  board.running = &shared;

  // Claims the next task when it fits: true with its index. Called under the lock.
  auto claim = [&](int64_t& taskIndex) {
    if (shared.stopping || shared.nextTask == taskCount) return false;
    const uint64_t cost = costOf(shared.nextTask);
    // A task too large for the budget still runs, alone, so every stage can finish.
    if (shared.bytesInFlight != 0 && shared.bytesInFlight + cost > budgetBytes) return false;
    taskIndex = shared.nextTask++;
    shared.bytesInFlight += cost;
    return true;
  };
  auto finishTask = [&](int64_t taskIndex, int status) {
    states[taskIndex].done = true;
    states[taskIndex].status = status;
    // Only the task taken next is waited for; the others are found done when their turn comes.
    if (taskIndex == shared.nextTaken) shared.taskDone.notify_one();
  };
  auto work = [&](int workerIndex) {
    // Every thread computes with the arithmetic settings the results depend on.
    platform::SetUpThread();
    std::unique_lock<std::mutex> guard(shared.lock);
    for (;;) {
      int64_t taskIndex = 0;
      while (!claim(taskIndex)) {
        if (shared.stopping) return;
        const int64_t takenSeen = shared.takenEvents;
        const int64_t helpSeen = shared.helpEvents;
        guard.unlock();
        const bool helped = help(workerIndex);
        guard.lock();
        if (helped) continue;
        if (shared.stopping || shared.nextTask == taskCount) return;
        shared.waitingWorkers += 1;
        shared.roomMade.wait(guard, [&] {
          return shared.takenEvents != takenSeen || shared.helpEvents != helpSeen;
        });
        shared.waitingWorkers -= 1;
      }
      guard.unlock();
      const int status = produce(taskIndex, workerIndex);
      guard.lock();
      finishTask(taskIndex, status);
    }
  };

  int startedCount = 0;
  // The standard library tells of a thread that cannot be started only by an exception; this is
  // the one place the program catches one: the stage goes on with the threads it has.
  try {
    for (; startedCount < board.threadCount - 1; ++startedCount)
      board.threads[startedCount] = std::thread(work, startedCount + 1);
  } catch (...) {
  }

  int result = 0;
  {
    std::unique_lock<std::mutex> guard(shared.lock);
    while (!shared.stopping && shared.nextTaken < taskCount) {
      const int64_t taskIndex = shared.nextTaken;
      if (!states[taskIndex].done) {
        // While the next task is not done, the caller does one of its own, or waits for it.
        int64_t ownTask = 0;
        if (claim(ownTask)) {
          guard.unlock();
          const int status = produce(ownTask, 0);
          guard.lock();
          finishTask(ownTask, status);
        } else {
          const int64_t helpSeen = shared.helpEvents;
          guard.unlock();
          const bool helped = help(0);
          guard.lock();
          if (!helped && !states[taskIndex].done && shared.helpEvents == helpSeen)
            shared.taskDone.wait(guard);
        }
        continue;
      }
      const int produceStatus = states[taskIndex].status;
      const uint64_t cost = costOf(taskIndex);
      guard.unlock();
      const TakeOutcome outcome = take(taskIndex, produceStatus);
      guard.lock();
      shared.bytesInFlight -= cost;
      shared.nextTaken += 1;
      shared.takenEvents += 1;
      if (outcome.flow != TakeOutcome::Flow::Continue) {
        if (outcome.flow == TakeOutcome::Flow::Fail) result = outcome.errorNumber;
        shared.stopping = true;
      }
      if (shared.waitingWorkers > 0 || shared.stopping) shared.roomMade.notify_all();
    }
    shared.stopping = true;
    shared.takenEvents += 1;
    shared.roomMade.notify_all();
  }
  for (int workerIndex = 0; workerIndex < startedCount; ++workerIndex)
    board.threads[workerIndex].join();
  board.running = nullptr;
  return result;
}

// The same for a stage with no work besides its tasks.
template <typename Cost, typename Produce, typename Take>
[[nodiscard]] int RunOrderedTasks(TaskBoard& board, uint64_t budgetBytes, Cost&& costOf,
                                  Produce&& produce, Take&& take) {
  return RunOrderedTasks(board, budgetBytes, costOf, produce, take, [](int) { return false; });
}

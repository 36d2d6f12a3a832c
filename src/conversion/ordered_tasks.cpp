// Ordered tasks: workers claim the next task number under one lock, the caller waits for the
// task it takes next. The lock is held only to claim, to finish and to take, never while a task
// runs, so the workers stay busy with the tasks themselves.
#include "conversion/ordered_tasks.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "platform/platform.h"
#include "textio/error_numbers.h"

namespace {

struct TaskState {
  bool done = false;
  int status = 0;
};

struct Shared {
  const OrderedTasks* tasks = nullptr;
  std::mutex lock;
  std::condition_variable taskDone;    // the taker waits on it for the task it takes next
  std::condition_variable roomMade;    // workers wait on it for room in the budget
  int waitingWorkers = 0;
  int64_t nextTask = 0;          // the next task a worker claims
  int64_t nextTaken = 0;         // the next task the caller takes
  uint64_t bytesInFlight = 0;    // held by tasks claimed and not yet taken
  bool stopping = false;         // a take ended the stage: claim nothing more
  TaskState* states = nullptr;   // one per task
};

}  // namespace

static void work(Shared& shared, int workerIndex) {
  // Every thread computes with the arithmetic settings the results depend on.
  platform::SetUpThread();
  const OrderedTasks& tasks = *shared.tasks;
  std::unique_lock<std::mutex> guard(shared.lock);
  for (;;) {
    int64_t taskIndex = 0;
    uint64_t cost = 0;
    for (;;) {
      if (shared.stopping || shared.nextTask == tasks.taskCount) return;
      taskIndex = shared.nextTask;
      cost = tasks.costOf != nullptr ? tasks.costOf(tasks.context, taskIndex) : 0;
      // A task too large for the budget still runs, alone, so every stage can finish.
      if (shared.bytesInFlight == 0 || shared.bytesInFlight + cost <= tasks.budgetBytes) break;
      shared.waitingWorkers += 1;
      shared.roomMade.wait(guard);
      shared.waitingWorkers -= 1;
    }
    shared.nextTask += 1;
    shared.bytesInFlight += cost;
    guard.unlock();
    int status = tasks.produce(tasks.context, taskIndex, workerIndex);
    guard.lock();
    shared.states[taskIndex].done = true;
    shared.states[taskIndex].status = status;
    // Only the task taken next is waited for; the others are found done when their turn comes.
    if (taskIndex == shared.nextTaken) shared.taskDone.notify_one();
  }
}

int RunOrderedTasks(const OrderedTasks& tasks, int workerCount) {
  if (tasks.taskCount <= 0) return 0;
  if (workerCount < 1) workerCount = 1;
  std::unique_ptr<TaskState[]> states(new (std::nothrow) TaskState[size_t(tasks.taskCount)]);
  std::unique_ptr<std::thread[]> workers(new (std::nothrow) std::thread[size_t(workerCount)]);
  if (states == nullptr || workers == nullptr) return errors::kNoMemory;
  Shared shared;
  shared.tasks = &tasks;
  shared.states = states.get();
  int startedCount = 0;
  // The standard library tells of a thread that cannot be started only by an exception; this is
  // the one place the program catches one, and it becomes the memory error of the stage.
  try {
    for (; startedCount < workerCount; ++startedCount)
      workers[size_t(startedCount)] = std::thread(work, std::ref(shared), startedCount);
  } catch (...) {
  }
  int result = startedCount == 0 ? errors::kNoMemory : 0;
  {
    std::unique_lock<std::mutex> guard(shared.lock);
    // Fewer workers than asked for still finish the stage; none at all cannot.
    while (result == 0 && shared.nextTaken < tasks.taskCount) {
      const int64_t taskIndex = shared.nextTaken;
      shared.taskDone.wait(guard, [&] { return states[size_t(taskIndex)].done; });
      const int produceStatus = states[size_t(taskIndex)].status;
      const uint64_t cost = tasks.costOf != nullptr ? tasks.costOf(tasks.context, taskIndex) : 0;
      guard.unlock();
      const int status = tasks.take(tasks.context, taskIndex, produceStatus);
      guard.lock();
      shared.bytesInFlight -= cost;
      shared.nextTaken += 1;
      if (status != 0) {
        result = status;
        shared.stopping = true;
      }
      if (shared.waitingWorkers > 0 || shared.stopping) shared.roomMade.notify_all();
    }
    shared.stopping = true;
    shared.roomMade.notify_all();
  }
  for (int workerIndex = 0; workerIndex < startedCount; ++workerIndex)
    workers[size_t(workerIndex)].join();
  return result;
}

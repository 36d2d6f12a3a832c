// The board of an ordered stage, made before the stage starts.
#include "conversion/ordered_tasks.h"

bool PrepareTasks(TaskBoard& board, int64_t taskCount, int threadCount) {
  board.taskCount = taskCount > 0 ? taskCount : 0;
  board.threadCount = threadCount > 1 ? threadCount : 1;
  board.states.reset(new (std::nothrow) TaskBoard::TaskState[size_t(board.taskCount > 0 ? board.taskCount : 1)]);
  board.threads.reset(new (std::nothrow) std::thread[size_t(board.threadCount - 1)]);
  return board.states != nullptr && board.threads != nullptr;
}

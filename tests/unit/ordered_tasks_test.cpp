// Ordered tasks: taken in order whatever order they finish in, never more bytes in flight than
// the budget allows, and a take that fails ends the stage with no task started after it.
#include "conversion/ordered_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Recorder {
  std::vector<uint64_t> costs;
  std::vector<int64_t> taken;
  std::atomic<int64_t> started{0};
  std::atomic<uint64_t> inFlight{0};
  std::atomic<uint64_t> mostInFlight{0};
  int64_t failAt = -1;
  int64_t stopAt = -1;
  std::atomic<bool> stopped{false};
};

int produce(Recorder& recorder, int64_t taskIndex) {
  recorder.started += 1;
  uint64_t now = recorder.inFlight += recorder.costs[size_t(taskIndex)];
  uint64_t most = recorder.mostInFlight;
  while (now > most && !recorder.mostInFlight.compare_exchange_weak(most, now)) {
  }
  // Later tasks often finish first: the take order must not follow the finishing order.
  std::this_thread::sleep_for(std::chrono::microseconds((taskIndex * 7919) % 300));
  return int(taskIndex % 5);
}

TakeOutcome take(Recorder& recorder, int64_t taskIndex, int produceStatus) {
  EXPECT_EQ(produceStatus, int(taskIndex % 5));
  recorder.taken.push_back(taskIndex);
  recorder.inFlight -= recorder.costs[size_t(taskIndex)];
  if (taskIndex == recorder.failAt) {
    recorder.stopped = true;
    return TakeFailure(77);
  }
  if (taskIndex == recorder.stopAt) return kTakeStop;
  return kTakeContinue;
}

int run(Recorder& recorder, uint64_t budget, int threads) {
  TaskBoard board;
  EXPECT_TRUE(PrepareTasks(board, int64_t(recorder.costs.size()), threads));
  return RunOrderedTasks(
      board, budget, [&](int64_t taskIndex) { return recorder.costs[size_t(taskIndex)]; },
      [&](int64_t taskIndex, int workerIndex) {
        EXPECT_GE(workerIndex, 0);
        EXPECT_LT(workerIndex, threads);
        return produce(recorder, taskIndex);
      },
      [&](int64_t taskIndex, int produceStatus) { return take(recorder, taskIndex, produceStatus); });
}

TEST(OrderedTasksTest, TakesInOrderWithinTheBudget) {
  // One thread is the calling thread alone, doing every task itself.
  for (int threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(threads);
    Recorder recorder;
    for (int index = 0; index < 400; ++index) recorder.costs.push_back(uint64_t(1 + index % 13));
    recorder.costs[100] = 500;   // larger than the budget: runs alone
    ASSERT_EQ(run(recorder, 40, threads), 0);
    ASSERT_EQ(recorder.taken.size(), recorder.costs.size());
    for (size_t index = 0; index < recorder.taken.size(); ++index)
      ASSERT_EQ(recorder.taken[index], int64_t(index));
    EXPECT_LE(recorder.mostInFlight.load(), 500u);
    EXPECT_EQ(recorder.inFlight.load(), 0u);
  }
}

TEST(OrderedTasksTest, BudgetHoldsWhileTasksAreInFlight) {
  Recorder recorder;
  recorder.costs.assign(300, 10);
  ASSERT_EQ(run(recorder, 35, 8), 0);
  EXPECT_LE(recorder.mostInFlight.load(), 30u);   // three tasks of ten fit, a fourth does not
}

TEST(OrderedTasksTest, AFailedTakeEndsTheStage) {
  Recorder recorder;
  recorder.costs.assign(1000, 1);
  recorder.failAt = 20;
  EXPECT_EQ(run(recorder, 8, 4), 77);
  EXPECT_EQ(recorder.taken.back(), 20);
  // Only the tasks already claimed when the take failed may still have run: the budget bounds them.
  EXPECT_LE(recorder.started.load(), 21 + 8);

  Recorder stopped;
  stopped.costs.assign(1000, 1);
  stopped.stopAt = 30;
  EXPECT_EQ(run(stopped, 8, 4), 0);   // a stop is no failure
  EXPECT_EQ(stopped.taken.back(), 30);
  EXPECT_LE(stopped.started.load(), 31 + 8);

  Recorder none;
  EXPECT_EQ(run(none, 8, 4), 0);   // no tasks, nothing to do
}

}  // namespace

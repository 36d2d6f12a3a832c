// The plan fitted to a memory limit: untouched with room to spare, smaller budgets and then fewer
// threads as the limit comes down, one thread when nothing parallel fits, and never a plan whose
// parallel stages outgrow the room beside what the run holds.
#include "conversion/parallel_plan.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;

TEST(ParallelPlanTest, APlanShrinksToTheRoomBesideTheRunAndOneThreadNeedsNone) {
  ParallelPlan machine;
  machine.threadCount = 15;
  const uint64_t held = 131 * kMiB;   // a 320³ grid
  const int32_t levels = 20;
  const uint64_t full = ParallelStageBytes(machine, levels);
  EXPECT_EQ(ParallelStageBytes(ParallelPlan{}, levels), 0u);   // one thread: nothing beside it

  // From no room at all to more than the whole plan needs, in steps of 10 MB.
  int previousThreads = 1;
  for (uint64_t limit = held; limit <= held + full + 64 * kMiB; limit += 10 * 1000 * 1000) {
    SCOPED_TRACE(limit / kMiB);
    const ParallelPlan fitted = PlanWithinMemory(machine, held, levels, limit);
    EXPECT_GE(fitted.threadCount, previousThreads);   // more room never takes threads away
    previousThreads = fitted.threadCount;
    EXPECT_LE(fitted.stageBudgetBytes, machine.stageBudgetBytes);
    if (fitted.threadCount > 1) {
      EXPECT_LE(held + ParallelStageBytes(fitted, levels), limit);
    }
  }
  EXPECT_EQ(previousThreads, 15);
  const ParallelPlan roomy = PlanWithinMemory(machine, held, levels, UINT64_MAX);
  EXPECT_EQ(roomy.threadCount, 15);
  EXPECT_EQ(roomy.stageBudgetBytes, machine.stageBudgetBytes);
  EXPECT_EQ(roomy.countTableBytes, machine.countTableBytes);
  EXPECT_EQ(PlanWithinMemory(machine, held, levels, held).threadCount, 1);
  EXPECT_EQ(PlanWithinMemory(machine, held, levels, 0).threadCount, 1);
}

}  // namespace

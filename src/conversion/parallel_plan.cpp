// The plan of this process's runs.
#include "conversion/parallel_plan.h"

#include "platform/platform.h"

namespace {

// What a thread beside the calling one reserves: its stack, which counts in full against a limit
// of the address space.
constexpr uint64_t kThreadBytes = (uint64_t(8) << 20) + (uint64_t(64) << 10);
// Budgets are not shrunk below these: a stage needs room for a few pieces to be worth threads.
constexpr uint64_t kSmallestStageBudget = uint64_t(4) << 20;
constexpr uint64_t kSmallestCountTable = uint64_t(1) << 20;

uint64_t atLeast(uint64_t value, uint64_t floor) { return value > floor ? value : floor; }

}  // namespace

ParallelPlan MachinePlan() {
  ParallelPlan plan;
  plan.threadCount = platform::UsableCpuCount();
  return plan;
}

uint64_t ParallelStageBytes(const ParallelPlan& plan, int32_t levelCount) {
  if (plan.threadCount < 2) return 0;
  const uint64_t threads = uint64_t(plan.threadCount);
  const uint64_t levels = levelCount > 0 ? uint64_t(levelCount) : 0;
  // A stage holds its budget, or one piece when a piece is larger: a field block with its values
  // (a float per three bytes at most), a chunk of triangle records.
  const uint64_t block = uint64_t(plan.fieldBlockBytes + plan.fieldOverlapBytes);
  const uint64_t fieldStage = atLeast(plan.stageBudgetBytes, block + block / 3 * 4 + 64);
  const uint64_t triangleStage = atLeast(plan.stageBudgetBytes, uint64_t(plan.triangleChunk) * 30);
  const uint64_t sweepStage = plan.stageBudgetBytes + plan.countTableBytes + threads * levels * 16 +
                              levels * 16;
  uint64_t stage = fieldStage > triangleStage ? fieldStage : triangleStage;
  if (sweepStage > stage) stage = sweepStage;
  // The boards of the stages: a few words per piece, far below a stage's budget.
  return stage + (threads - 1) * kThreadBytes + (uint64_t(1) << 20);
}

ParallelPlan PlanWithinMemory(const ParallelPlan& plan, uint64_t heldBytes, int32_t levelCount,
                              uint64_t limitBytes) {
  ParallelPlan fitted = plan;
  if (fitted.threadCount < 2) return fitted;
  const uint64_t used = heldBytes + kProcessBytes;
  const uint64_t room = limitBytes > used ? limitBytes - used : 0;
  auto fits = [&] { return ParallelStageBytes(fitted, levelCount) <= room; };
  while (!fits() && fitted.stageBudgetBytes / 2 >= kSmallestStageBudget) fitted.stageBudgetBytes /= 2;
  while (!fits() && fitted.countTableBytes / 2 >= kSmallestCountTable) fitted.countTableBytes /= 2;
  while (!fits() && fitted.threadCount > 2) fitted.threadCount -= 1;
  if (!fits()) fitted.threadCount = 1;
  return fitted;
}

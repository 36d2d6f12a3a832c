// The plan of this process's runs.
#include "conversion/parallel_plan.h"

#include "platform/platform.h"

ParallelPlan MachinePlan() {
  ParallelPlan plan;
  plan.threadCount = platform::UsableCpuCount();
  return plan;
}

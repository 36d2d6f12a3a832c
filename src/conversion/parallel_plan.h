// How a run shares its work among threads: how many, and how large the pieces are. The run takes
// the thread count from the CPUs the process may use; tests set smaller pieces to reach every
// path on small inputs. One thread is the sequential program, step for step.
#pragma once

#include <cstdint>

struct ParallelPlan {
  int threadCount = 1;                              // 1: every step on the calling thread
  int64_t fieldBlockBytes = int64_t(1) << 20;       // field-file bytes one task parses
  int64_t fieldOverlapBytes = 4096;                 // read past a block for its last record
  int64_t minimumParallelValues = int64_t(1) << 16; // fewer values are read by the statements
  int64_t slabsPerThread = 8;                       // sweep slabs, for the balance of the load
  int64_t minimumParallelCells = int64_t(1) << 15;  // fewer cells are swept on one thread
  int64_t triangleChunk = int64_t(1) << 15;         // triangle records one task renders
  int64_t minimumParallelTriangles = int64_t(1) << 16;
  // Bytes that the pieces done ahead of the writer may hold, in each parallel stage.
  uint64_t stageBudgetBytes = uint64_t(40) << 20;
  // Bytes for the per-slab vertex counts of every level; more slabs than fit are not made.
  uint64_t countTableBytes = uint64_t(8) << 20;
};

// The plan for this process: its thread count from the usable CPUs, the rest as above.
ParallelPlan MachinePlan();

// What the process holds beside the run's tables (its code, libraries, heap and buffers), with a
// margin: a table is made only when it fits the memory limit together with this, since a limit
// that is met while the table is filled ends the process without a word.
constexpr uint64_t kProcessBytes = uint64_t(16) << 20;

// The most the parallel stages of plan may allocate at once beside what one thread allocates,
// for levelCount levels: the work done ahead of a stage's writer, the sweep's count table and
// scratch, and a stack for each thread beside the calling one.
uint64_t ParallelStageBytes(const ParallelPlan& plan, int32_t levelCount);

// The plan fitted to a memory limit (the smallest the process is under), for a run that holds
// heldBytes (the grid, the units) besides the process itself: the stages' budgets shrink, then the
// threads, until the parallel stages fit beside it; when nothing parallel fits, one thread, which
// allocates nothing beyond what one thread's run does. So a run that fits on one thread fits on
// any thread count.
ParallelPlan PlanWithinMemory(const ParallelPlan& plan, uint64_t heldBytes, int32_t levelCount,
                              uint64_t limitBytes);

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

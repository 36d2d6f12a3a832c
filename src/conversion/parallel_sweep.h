// The cell sweep on several threads, written to each mesh file exactly as one thread writes it:
// slabs of rows of cells counted, then rendered into memory by workers, numbered from the running
// sums of the counts, and appended to each level's record stream in slab order, so that every file
// gets the same bytes in the same write calls.
#pragma once

#include <cstdint>

#include "conversion/cell_sweep.h"
#include "conversion/parallel_plan.h"
#include "textio/units.h"

// What the caller does once, before the sweep's first record goes out: beforeWriting is called
// with each level's vertex counter as the sweep will leave it (its vertex count plus 1), or with
// nullptr when the sweep writes without counting first.
struct SweepStart {
  void (*beforeWriting)(void* context, const int64_t* countersAfter) = nullptr;
  void* context = nullptr;
};

// Sweeps every cell into the mesh units of the levels (level s on unit s, opened with their
// opening records), as CellSweep with AppendVertex does: the same bytes and write calls in every
// file, and the same counters. Returns 0, or the error number of the failing write with
// failedLevel set (or the interrupt, failedLevel 0), every file then holding whole records of a
// prefix of its full content, the failing one as one thread leaves it at that failure.
[[nodiscard]] int SweepIntoMeshFiles(Units& units, const ScalarGrid& grid, const CaseTable& table,
                                     const EdgeEnds& edges, LevelList& levels,
                                     const ParallelPlan& plan, int32_t& failedLevel,
                                     const SweepStart* start = nullptr);

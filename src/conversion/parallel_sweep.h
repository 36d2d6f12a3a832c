// The cell sweep on several threads, written to the mesh files exactly as one thread writes them:
// slabs of the first axis counted, then rendered into memory by workers, numbered from the running
// sums of the counts; one writer moves the records into each level's unit and writes every full
// buffer at the moment the single-threaded sweep would, so the write calls are the same ones.
#pragma once

#include <cstdint>

#include "conversion/cell_sweep.h"
#include "conversion/parallel_plan.h"
#include "textio/units.h"

// Sweeps every cell into the mesh units of the levels (level s on unit s, opened with their
// opening records), as CellSweep with AppendVertex does: the same bytes, write calls and counters.
// Returns 0, or the error number of the failing write with failedLevel set, every unit then
// holding what the single-threaded sweep leaves in it at that failure.
[[nodiscard]] int SweepIntoMeshFiles(Units& units, const ScalarGrid& grid, const CaseTable& table,
                                     const EdgeEnds& edges, LevelList& levels,
                                     const ParallelPlan& plan, int32_t& failedLevel);

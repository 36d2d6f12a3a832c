// Placeholder until the sweep lands.
#include "conversion/cell_sweep.h"

int32_t CaseIndex(const CellSample&, float) { return 1; }
void InterpolateEdge(const CellSample&, float, int, int, float&, float&, float&) {}
int CellSweep(const ScalarGrid&, const CaseTable&, const EdgeEnds&, LevelList& levels, VertexSink,
              void*, int32_t&) {
  for (int32_t level = 0; level < levels.count; ++level) levels.vertexCounters[level] = 1;
  return 0;
}

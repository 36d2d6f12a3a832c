// Welding on several threads: the vertices of equal coordinates (exact hundredths) become one,
// numbered in the order of their first record, so the welded mesh is the same on any number of
// threads. Records are added from any thread in any order; the table keeps, per coordinate
// triple, the lowest record that holds it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "meshio/indexed_mesh.h"

namespace meshio {

class VertexWelder {
 public:
  // Readies the table for the records [0, recordCount), added on up to threadCount threads, with
  // room for vertexBudget distinct vertices before Add reports it full; false when there is not
  // enough memory.
  [[nodiscard]] bool Prepare(int64_t recordCount, int64_t vertexBudget, int threadCount);

  // Adds the count records from firstRecord on, x, y, z in hundredths each; any thread, any
  // order, each record once. False when the table is over its budget (the whole welding must then
  // start again with a larger one).
  [[nodiscard]] bool Add(int64_t firstRecord, int64_t count, const int32_t* hundredths);

  // Whether an Add has found the table over its budget.
  bool full() const { return full_.load(std::memory_order_relaxed); }

  // Makes the mesh of all records added: positions of the welded vertices, three corners per
  // triangle of records (3t, 3t + 1, 3t + 2), collapsed triangles dropped. Releases the table.
  void Finish(int threadCount, IndexedMesh& mesh);

  // A first budget for recordCount records: a surface of the converter has about one distinct
  // vertex in six records, so a quarter leaves room and rarely has to start again.
  static int64_t FirstBudget(int64_t recordCount) { return std::max<int64_t>(recordCount / 4, 4096); }
  // The next budget after a full table; the largest one never fills.
  static int64_t NextBudget(int64_t budget, int64_t recordCount) {
    return std::min(budget * 4, recordCount + 1);
  }

 private:
  struct Slot {
    std::atomic<uint32_t> state{0};  // 0: empty; kClaimed: key being written; else lowest record + 1
    int32_t key[3];                  // x, y, z; after Finish's numbering, key[0] is the vertex number
  };
  static constexpr uint32_t kClaimed = UINT32_MAX;
  static constexpr int64_t kClaimsPerReport = 1024;

  uint32_t slotOf(const int32_t* key, uint32_t record, int64_t& claims);

  std::unique_ptr<Slot[]> slots_;
  uint64_t mask_ = 0;
  int64_t claimLimit_ = 0;
  std::atomic<int64_t> claims_{0};
  std::atomic<bool> full_{false};
  int64_t recordCount_ = 0;
  std::vector<uint32_t> recordSlots_;   // the slot of each record; then the corners, in place
};

}  // namespace meshio

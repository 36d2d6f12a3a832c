// The welding table: open addressing with linear probing, claimed slot by slot with one atomic
// word each. A claimer writes the key before it publishes the slot, and a prober that meets a
// slot being claimed waits for it, so every key has exactly one slot whatever the threads do. The
// lowest record of a key is kept by atomic lowering; the vertex numbers then follow from it, not
// from the order in which the threads came.
#include "meshio/vertex_weld.h"

#include <bit>
#include <new>

#include "meshio/mesh_file_reader.h"
#include "meshio/parallel_tasks.h"

namespace meshio {

namespace {

constexpr int64_t kRecordsPerTask = int64_t(1) << 16;
constexpr int64_t kLookAhead = 8;

uint64_t hashKey(const int32_t* key) {
  uint64_t h = uint64_t(uint32_t(key[0])) * 0x9E3779B97F4A7C15ull;
  h ^= uint64_t(uint32_t(key[1])) * 0xC2B2AE3D27D4EB4Full + (h >> 29);
  h ^= uint64_t(uint32_t(key[2])) * 0x165667B19E3779F9ull + (h >> 32);
  return h ^ (h >> 31);
}

}  // namespace

bool VertexWelder::Prepare(int64_t recordCount, int64_t vertexBudget, int threadCount) {
  slots_.reset();
  recordCount_ = recordCount;
  claims_.store(0, std::memory_order_relaxed);
  full_.store(false, std::memory_order_relaxed);
  // The threads report their claims a batch at a time, so up to a batch each may lie beyond the
  // budget before one of them sees it; the table keeps a quarter free even then.
  claimLimit_ = vertexBudget;
  uint64_t most = uint64_t(vertexBudget) + uint64_t(kClaimsPerReport) * uint64_t(threadCount + 1);
  uint64_t slotCount = std::bit_ceil(most * 4 / 3 + 2);
  if (slotCount > (uint64_t(1) << 32)) return false;   // slot numbers are kept in 32 bits
  slots_.reset(new (std::nothrow) Slot[slotCount]);
  if (!slots_) return false;
  mask_ = slotCount - 1;
  if (recordSlots_.size() != size_t(recordCount)) {
    recordSlots_.clear();
    recordSlots_.shrink_to_fit();
    recordSlots_.resize(size_t(recordCount));
  }
  return true;
}

uint32_t VertexWelder::slotOf(const int32_t* key, uint32_t record, int64_t& claims) {
  uint64_t slot = hashKey(key) & mask_;
  for (;;) {
    Slot& entry = slots_[slot];
    uint32_t state = entry.state.load(std::memory_order_acquire);
    if (state == 0) {
      if (entry.state.compare_exchange_strong(state, kClaimed, std::memory_order_acquire)) {
        entry.key[0] = key[0], entry.key[1] = key[1], entry.key[2] = key[2];
        entry.state.store(record + 1, std::memory_order_release);
        ++claims;
        return uint32_t(slot);
      }
    }
    while (state == kClaimed) state = entry.state.load(std::memory_order_acquire);
    if (state != 0 && entry.key[0] == key[0] && entry.key[1] == key[1] && entry.key[2] == key[2]) {
      while (record + 1 < state &&
             !entry.state.compare_exchange_weak(state, record + 1, std::memory_order_relaxed)) {
      }
      return uint32_t(slot);
    }
    // A slot another key holds, or has claimed meanwhile, is passed over.
    slot = (slot + 1) & mask_;
  }
}

bool VertexWelder::Add(int64_t firstRecord, int64_t count, const int32_t* hundredths) {
  int64_t claims = 0;
  for (int64_t r = 0; r < count; ++r) {
    // The slot of a record a few ahead is asked for now, so that its cache line is there when
    // that record comes: the table is far larger than the caches.
    if (r + kLookAhead < count) __builtin_prefetch(&slots_[hashKey(hundredths + (r + kLookAhead) * 3) & mask_]);
    uint32_t record = uint32_t(firstRecord + r);
    recordSlots_[size_t(record)] = slotOf(hundredths + r * 3, record, claims);
    if (claims == kClaimsPerReport) {
      if (claims_.fetch_add(claims, std::memory_order_relaxed) + claims > claimLimit_ || full()) {
        full_.store(true, std::memory_order_relaxed);
        return false;
      }
      claims = 0;
    }
  }
  if (claims_.fetch_add(claims, std::memory_order_relaxed) + claims > claimLimit_) {
    full_.store(true, std::memory_order_relaxed);
    return false;
  }
  return !full();
}

void VertexWelder::Finish(int threadCount, IndexedMesh& mesh) {
  mesh = IndexedMesh{};
  const int64_t taskCount = (recordCount_ + kRecordsPerTask - 1) / kRecordsPerTask;
  // A record is its vertex's first exactly when the slot keeps it as the lowest; counted per task,
  // the running sums give each task the number of its first new vertex.
  std::vector<int64_t> firstNumber(size_t(taskCount) + 1, 0);
  auto isFirst = [this](int64_t r) {
    return slots_[recordSlots_[size_t(r)]].state.load(std::memory_order_relaxed) == uint32_t(r + 1);
  };
  ForEachTask(threadCount, taskCount, [&](int64_t task, int) {
    int64_t end = std::min(recordCount_, (task + 1) * kRecordsPerTask), firsts = 0;
    for (int64_t r = task * kRecordsPerTask; r < end; ++r) firsts += isFirst(r);
    firstNumber[size_t(task) + 1] = firsts;
  });
  for (int64_t task = 0; task < taskCount; ++task) firstNumber[size_t(task) + 1] += firstNumber[size_t(task)];
  mesh.positions.resize(size_t(firstNumber[size_t(taskCount)]) * 3);
  // Only the first record's thread touches a slot's key here; the others read its state alone.
  ForEachTask(threadCount, taskCount, [&](int64_t task, int) {
    int64_t end = std::min(recordCount_, (task + 1) * kRecordsPerTask), number = firstNumber[size_t(task)];
    for (int64_t r = task * kRecordsPerTask; r < end; ++r) {
      if (!isFirst(r)) continue;
      Slot& entry = slots_[recordSlots_[size_t(r)]];
      for (int q = 0; q < 3; ++q) mesh.positions[size_t(number) * 3 + size_t(q)] = HundredthsToFloat(entry.key[q]);
      entry.key[0] = int32_t(uint32_t(number));
      ++number;
    }
  });
  ForEachTask(threadCount, taskCount, [&](int64_t task, int) {
    int64_t end = std::min(recordCount_, (task + 1) * kRecordsPerTask);
    for (int64_t r = task * kRecordsPerTask; r < end; ++r)
      recordSlots_[size_t(r)] = uint32_t(slots_[recordSlots_[size_t(r)]].key[0]);
  });
  slots_.reset();
  // Collapsed triangles leave in place, in order; they are few, and the pass is a plain copy.
  size_t kept = 0;
  for (size_t t = 0; t + 2 < recordSlots_.size(); t += 3) {
    uint32_t a = recordSlots_[t], b = recordSlots_[t + 1], c = recordSlots_[t + 2];
    if (a == b || b == c || c == a) {
      ++mesh.droppedTriangles;
      continue;
    }
    recordSlots_[kept] = a, recordSlots_[kept + 1] = b, recordSlots_[kept + 2] = c;
    kept += 3;
  }
  recordSlots_.resize(kept);
  mesh.corners = std::move(recordSlots_);
  recordSlots_ = {};
}

}  // namespace meshio

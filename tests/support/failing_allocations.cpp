// The replaceable nothrow forms of operator new, counted and failing on request. They take their
// memory from the ordinary forms, so every delete of the program still matches its new.
#include "support/failing_allocations.h"

#include <atomic>
#include <cstddef>
#include <new>

namespace {

std::atomic<int> allocationCount{0};
std::atomic<int> failOn{0};
std::atomic<bool> failFromThenOn{false};
std::atomic<bool> failed{false};
std::atomic<void (*)()> failureHook{nullptr};

bool failsNow() {
  const int number = allocationCount.fetch_add(1) + 1;
  const int armed = failOn.load();
  if (armed == 0) return false;
  if (number == armed || (number > armed && failFromThenOn.load())) {
    failed.store(true);
    if (void (*hook)() = failureHook.load(); hook != nullptr) hook();
    return true;
  }
  return false;
}

}  // namespace

void ArmAllocationFault(int failOnAllocation, bool persistent) {
  failOn.store(0);
  allocationCount.store(0);
  failed.store(false);
  failFromThenOn.store(persistent);
  failOn.store(failOnAllocation);
}

int AllocationCount() { return allocationCount.load(); }

bool AllocationFailed() { return failed.load(); }

void SetAllocationFailureHook(void (*hook)()) { failureHook.store(hook); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (failsNow()) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (failsNow()) return nullptr;
  try {
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}

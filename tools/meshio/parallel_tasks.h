// Tasks shared out among a few threads: each thread takes the next task when it is done with one,
// so blocks of uneven cost keep every thread busy. Used where the result does not depend on which
// thread did which task.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

namespace meshio {

// Runs work(task, worker) for every task in [0, taskCount) on up to threadCount threads, the
// calling thread among them (worker 0); worker is below threadCount and no two threads share one.
// A thread the system cannot start leaves its share to the others.
template <class Work>
void ForEachTask(int threadCount, int64_t taskCount, Work&& work) {
  std::atomic<int64_t> next{0};
  auto drain = [&](int worker) {
    for (int64_t task; (task = next.fetch_add(1, std::memory_order_relaxed)) < taskCount;) work(task, worker);
  };
  int helpers = int(std::min<int64_t>(threadCount, taskCount)) - 1;
  std::vector<std::thread> threads;
  threads.reserve(size_t(std::max(helpers, 0)));
  for (int worker = 1; worker <= helpers; ++worker) {
    // Starting a thread reports a refusal as an exception; the tasks left are then drained by the
    // threads already running.
    try {
      threads.emplace_back(drain, worker);
    } catch (const std::system_error&) {
      break;
    }
  }
  drain(0);
  for (std::thread& thread : threads) thread.join();
}

}  // namespace meshio

// The chunks of a section go round a ring of buffers, one more than the rendering threads: a
// thread takes the next chunk, waits until the chunk that last used its buffer has been written,
// renders, and marks the buffer ready; the calling thread writes the buffers in chunk order. The
// earliest chunk not yet written is always being rendered or free to take, so the ring never
// stalls, and the bytes are the same on any number of threads.
#include "export/file_sink.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace meshexport {

namespace {

struct ChunkRing {
  int64_t itemCount = 0;
  int64_t itemsPerChunk = 0;
  int64_t chunkCount = 0;
  std::vector<std::unique_ptr<char[]>> buffers;
  std::vector<size_t> lengths;          // the bytes rendered into each buffer
  std::vector<int64_t> readyChunks;     // the chunk each buffer holds, rendered; -1 for none yet
  std::atomic<int64_t> nextChunk{0};
  std::mutex lock;
  std::condition_variable changed;
  int64_t writtenChunks = 0;            // chunks [0, writtenChunks) are written
  bool stopped = false;                 // a write failed: no more rendering
};

}  // namespace

// The buffer a chunk is rendered into.
static size_t slotOf(const ChunkRing& ring, int64_t chunk) { return size_t(chunk % int64_t(ring.buffers.size())); }

static char* renderChunk(ChunkRing& ring, const ItemRenderer& render, int64_t chunk) {
  int64_t first = chunk * ring.itemsPerChunk;
  int64_t last = std::min(ring.itemCount, first + ring.itemsPerChunk);
  char* start = ring.buffers[slotOf(ring, chunk)].get();
  ring.lengths[slotOf(ring, chunk)] = size_t(render(first, last, start) - start);
  return start;
}

static void renderChunks(ChunkRing& ring, const ItemRenderer& render) {
  int64_t slotCount = int64_t(ring.buffers.size());
  for (int64_t chunk; (chunk = ring.nextChunk.fetch_add(1)) < ring.chunkCount;) {
    {
      std::unique_lock<std::mutex> held(ring.lock);
      ring.changed.wait(held, [&] { return ring.stopped || chunk - slotCount < ring.writtenChunks; });
      if (ring.stopped) return;
    }
    renderChunk(ring, render, chunk);
    {
      std::lock_guard<std::mutex> held(ring.lock);
      ring.readyChunks[slotOf(ring, chunk)] = chunk;
    }
    ring.changed.notify_all();
  }
}

// Writes the chunks in order as the threads finish them; 0, or 1 with the sink's reason.
static int writeChunks(ChunkRing& ring, FileSink& sink, std::string& failure) {
  for (int64_t chunk = 0; chunk < ring.chunkCount; ++chunk) {
    size_t slot = slotOf(ring, chunk);
    {
      std::unique_lock<std::mutex> held(ring.lock);
      ring.changed.wait(held, [&] { return ring.readyChunks[slot] == chunk; });
    }
    int status = sink.write(ring.buffers[slot].get(), ring.lengths[slot], failure);
    {
      std::lock_guard<std::mutex> held(ring.lock);
      ring.writtenChunks = chunk + 1;
      ring.stopped = status != 0;
    }
    ring.changed.notify_all();
    if (status != 0) return status;
  }
  return 0;
}

int WriteItems(FileSink& sink, int64_t itemCount, size_t itemBytes, const StreamSettings& settings,
               const std::string& path, const ItemRenderer& render, std::string& failure) {
  if (itemCount <= 0) return 0;
  ChunkRing ring;
  ring.itemCount = itemCount;
  ring.itemsPerChunk = std::max<int64_t>(1, int64_t(settings.chunkBytes / itemBytes));
  ring.chunkCount = (itemCount + ring.itemsPerChunk - 1) / ring.itemsPerChunk;
  int threadCount = int(std::clamp<int64_t>(settings.threadCount, 1, ring.chunkCount));
  size_t slotCount = threadCount == 1 ? 1 : size_t(threadCount) + 1;
  size_t capacity = size_t(std::min(ring.itemsPerChunk, itemCount)) * itemBytes;
  ring.buffers.resize(slotCount);
  ring.lengths.assign(slotCount, 0);
  ring.readyChunks.assign(slotCount, -1);
  for (std::unique_ptr<char[]>& buffer : ring.buffers) {
    buffer.reset(new (std::nothrow) char[capacity]);
    if (buffer == nullptr) {
      failure = path + ": not enough memory for " + std::to_string(slotCount) + " chunks of " +
                std::to_string(capacity) + " bytes";
      return 1;
    }
  }
  std::vector<std::thread> threads;
  if (threadCount > 1) {
    threads.reserve(size_t(threadCount));
    for (int t = 0; t < threadCount; ++t) {
      // Starting a thread reports a refusal as an exception; the threads already running take
      // the chunks, or the calling thread renders them all when none is.
      try {
        threads.emplace_back(renderChunks, std::ref(ring), std::cref(render));
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  if (threads.empty()) {
    for (int64_t chunk = 0; chunk < ring.chunkCount; ++chunk) {
      char* start = renderChunk(ring, render, chunk);
      if (int status = sink.write(start, ring.lengths[slotOf(ring, chunk)], failure); status != 0) return status;
    }
    return 0;
  }
  int status = writeChunks(ring, sink, failure);
  for (std::thread& thread : threads) thread.join();
  return status;
}

}  // namespace meshexport

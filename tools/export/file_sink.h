// Where the exporter's files go, and how a long section of a file reaches it: in chunks of bounded
// size, several rendered at once on threads and handed over in file order, so that a file is
// never held whole and its bytes do not depend on the threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace meshexport {

// Takes the files of an export one after another: each is begun, given its bytes in order and
// ended. Every call returns 0, or 1 with the reason in failure; after a failure the export ends
// and the sink hears nothing more of that file (it drops what it has of it).
class FileSink {
 public:
  virtual ~FileSink() = default;
  [[nodiscard]] virtual int begin(const std::string& path, std::string& failure) = 0;
  [[nodiscard]] virtual int write(const void* bytes, size_t byteCount, std::string& failure) = 0;
  [[nodiscard]] virtual int end(std::string& failure) = 0;
};

// How the sections of a file are rendered.
struct StreamSettings {
  int threadCount = 1;                     // threads rendering chunks at once
  size_t chunkBytes = size_t(1) << 20;     // about that many bytes a chunk, at most
};

// Renders items [first, last) from out on and returns where their bytes end.
using ItemRenderer = std::function<char*(int64_t first, int64_t last, char* out)>;

// Hands sink the bytes of items [0, itemCount), each taking at most itemBytes, as render gives
// them. Chunks of items are rendered on settings.threadCount threads while the calling thread
// writes the finished ones in item order, so at most one chunk a thread and the one being written
// are held. 0, or 1 with the reason (the sink's as it gave it).
[[nodiscard]] int WriteItems(FileSink& sink, int64_t itemCount, size_t itemBytes, const StreamSettings& settings,
                             const std::string& path, const ItemRenderer& render, std::string& failure);

}  // namespace meshexport

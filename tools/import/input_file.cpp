// Input files through the platform seam: positional reads of whole blocks, converted as they
// arrive, so that the bytes of a large array are never held beside its values.
#include "input_file.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <vector>

#include "worker_threads.h"

namespace importer {

namespace {

constexpr int64_t kBlockBytes = int64_t(1) << 20;   // read and converted at a time per thread

}  // namespace

InputFile::~InputFile() {
  if (file != platform::kNoFile) (void)platform::Close(file);
}

// The reason in the words of the portable error condition the code stands for (the C library's),
// so that a missing file reads the same on every system.
std::string SystemReason(int osError) {
  return std::error_code(osError, std::system_category()).default_error_condition().message();
}

std::string OpenInput(const std::string& path, InputFile& input) {
  platform::FileId ignored;
  if (int osError = platform::FileIdOf(path.c_str(), ignored); osError != 0)
    return "cannot be opened: " + SystemReason(osError);
  if (int osError = platform::OpenShared(path.c_str(), input.file); osError != 0) {
    input.file = platform::kNoFile;
    return "is not a regular file that can be read (a pipe, a device or a folder is refused): " +
           SystemReason(osError);
  }
  if (int osError = platform::FileSize(input.file, input.byteCount); osError != 0)
    return "cannot be read: " + SystemReason(osError);
  return "";
}

std::string ReadInputBytes(const InputFile& input, int64_t offset, void* bytes, size_t byteCount) {
  unsigned char* next = static_cast<unsigned char*>(bytes);
  while (byteCount > 0) {
    size_t got = 0;
    if (int osError = platform::ReadAt(input.file, offset, next, byteCount, got); osError != 0)
      return "cannot be read: " + SystemReason(osError);
    if (got == 0) return "ends before its last element";
    next += got;
    offset += int64_t(got);
    byteCount -= got;
  }
  return "";
}

std::string ReadElements(const InputFile& input, int64_t offset, int64_t count, ElementType type,
                         ByteOrder byteOrder, float* values, int threadCount, ConversionNotes& notes) {
  const int64_t elementBytes = ElementBytes(type);
  const int64_t blockElements = kBlockBytes / elementBytes;
  const int64_t blockCount = (count + blockElements - 1) / blockElements;
  // Each worker's block is had here, on the calling thread: as many workers as blocks can be had,
  // and none of them asks for memory of its own.
  std::vector<std::vector<unsigned char>> blocks;
  const int wanted = int(std::clamp<int64_t>(blockCount, 1, std::max(threadCount, 1)));
  // The standard library reports memory it cannot have by throwing; it is caught here, at its edge.
  try {
    blocks.reserve(size_t(wanted));
    while (int(blocks.size()) < wanted)
      blocks.emplace_back(size_t(std::min(blockElements, count) * elementBytes));
  } catch (const std::bad_alloc&) {
    if (blocks.empty()) return "needs more memory than there is for its reading";
  }
  const int workers = int(blocks.size());
  std::atomic<int64_t> nextBlock{0};
  std::vector<ConversionNotes> partNotes(static_cast<size_t>(workers));
  std::vector<std::string> failures(static_cast<size_t>(workers));
  auto work = [&](int worker) {
    std::vector<unsigned char>& bytes = blocks[size_t(worker)];
    for (int64_t block = nextBlock++; block < blockCount; block = nextBlock++) {
      int64_t first = block * blockElements;
      int64_t length = std::min(blockElements, count - first);
      std::string failure = ReadInputBytes(input, offset + first * elementBytes, bytes.data(),
                                           size_t(length * elementBytes));
      if (!failure.empty()) {
        failures[size_t(worker)] = failure;
        nextBlock = INT64_MAX / 2;   // the others stop at their next block
        return;
      }
      ConvertElements(bytes.data(), length, type, byteOrder, values + first, partNotes[size_t(worker)]);
    }
  };
  if (!RunParts(workers, work)) return "needs more memory than there is for its reading";
  for (int worker = 0; worker < workers; ++worker) {
    if (!failures[size_t(worker)].empty()) return failures[size_t(worker)];
    notes.rounded += partNotes[size_t(worker)].rounded;
    notes.overflowed += partNotes[size_t(worker)].overflowed;
  }
  return "";
}

std::string CheckedPointCount(const int64_t (&shape)[3], int64_t& count) {
  count = 1;
  for (int axis = 0; axis < 3; ++axis) {
    if (shape[axis] < 1)
      return "has an empty axis (" + std::to_string(shape[axis]) + " elements); every axis needs at least 1";
    if (__builtin_mul_overflow(count, shape[axis], &count) || count > kMaxFieldPoints)
      return "has more points than a field file can number (" + std::to_string(kMaxFieldPoints) + ")";
  }
  uint64_t byteCount = uint64_t(count) * sizeof(float);
  if (byteCount > platform::AllocatableBytes())
    return "needs " + std::to_string(byteCount) + " bytes of memory for its values, more than the system gives";
  return "";
}

int WorkerCount() { return std::max(1, platform::UsableCpuCount()); }

}  // namespace importer

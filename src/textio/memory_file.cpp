// A unit's file operations: the platform's on a file of the system, a copy in or out of the
// bytes for a file in memory.
#include "textio/memory_file.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "textio/unit_state.h"

int UnitWriteAt(const TextUnit& unit, int64_t offset, const void* bytes, size_t byteCount) {
  if (unit.memory == nullptr) return platform::WriteAt(unit.file, offset, bytes, byteCount);
  std::vector<unsigned char>& file = unit.memory->bytes;
  if (offset < 0) return EINVAL;
  const size_t start = size_t(offset);
  if (byteCount > file.max_size() || start > file.max_size() - byteCount) return ENOMEM;
  // A write beyond the end leaves zeros in between, as a file on disk does.
  try {
    if (file.size() < start + byteCount) file.resize(start + byteCount);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (const std::length_error&) {
    return ENOMEM;
  }
  if (byteCount > 0) std::memcpy(file.data() + start, bytes, byteCount);
  return 0;
}

int UnitReadAt(const TextUnit& unit, int64_t offset, unsigned char* bytes, size_t capacity,
               size_t& byteCount) {
  if (unit.memory == nullptr) return platform::ReadAt(unit.file, offset, bytes, capacity, byteCount);
  const std::vector<unsigned char>& file = unit.memory->bytes;
  byteCount = 0;
  if (offset < 0) return EINVAL;
  if (uint64_t(offset) >= file.size()) return 0;
  const size_t left = file.size() - size_t(offset);
  byteCount = left < capacity ? left : capacity;
  std::memcpy(bytes, file.data() + offset, byteCount);
  return 0;
}

int UnitTruncate(const TextUnit& unit, int64_t length) {
  if (unit.memory == nullptr) return platform::Truncate(unit.file, length);
  std::vector<unsigned char>& file = unit.memory->bytes;
  if (length >= 0 && uint64_t(length) < file.size()) file.resize(size_t(length));
  return 0;
}

int UnitClose(const TextUnit& unit) {
  // A file in memory stays with its owner.
  return unit.memory == nullptr ? platform::Close(unit.file) : 0;
}

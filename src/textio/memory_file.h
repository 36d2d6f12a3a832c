// Files held in memory, which a unit can be connected to in place of a file on disk, and the
// file operations of a unit, on whichever file it has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/platform.h"

struct TextUnit;

// A file in memory: its bytes are what the unit's reads take and what its writes put, at the
// unit's offsets, as for a file on disk. The owner keeps it alive while a unit is connected to it.
struct MemoryFile {
  std::vector<unsigned char> bytes;
};

// The unit's file operations, as the platform's on its file, or on its file in memory when it has
// one. Each returns 0 or an OS error code, ENOMEM when a file in memory cannot grow.
[[nodiscard]] int UnitWriteAt(const TextUnit& unit, int64_t offset, const void* bytes,
                              size_t byteCount);
[[nodiscard]] int UnitReadAt(const TextUnit& unit, int64_t offset, unsigned char* bytes,
                             size_t capacity, size_t& byteCount);
[[nodiscard]] int UnitTruncate(const TextUnit& unit, int64_t length);
[[nodiscard]] int UnitClose(const TextUnit& unit);

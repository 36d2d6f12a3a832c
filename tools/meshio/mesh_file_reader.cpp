// Mesh file reading in blocks: the vertex records are 41 bytes each and the triangle records 30,
// so block b of a section starts at a known offset and every block is parsed on its own, on any
// thread. Each record slot is looked at as a sequential reader would (the end of the section, a
// record cut short, a malformed record), and the lowest slot where something other than a vertex
// stands decides, so a file is refused for the same first fault whatever the blocks and threads.
// Coordinates are taken as integers of hundredths, so equal texts give equal values.
#include "meshio/mesh_file_reader.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include "meshio/parallel_tasks.h"
#include "meshio/vertex_weld.h"
#include "platform/platform.h"

namespace meshio {

namespace {

constexpr char kHeaderRecord[] = "MESH    dimension = 3 ElemType Triangular Nnode = 3\r\n";
constexpr char kCoordinatesRecord[] = "Coordinates\r\n";
constexpr char kEndCoordinatesRecord[] = "end coordinates\r\n";
constexpr char kElementsOpening[] = "\r\nElements\r\n";
constexpr char kEndElementsRecord[] = "end elements\r\n";
constexpr int64_t kHeaderBytes = sizeof kHeaderRecord - 1;
constexpr int64_t kOpeningBytes = kHeaderBytes + sizeof kCoordinatesRecord - 1;
constexpr int64_t kEndCoordinatesBytes = sizeof kEndCoordinatesRecord - 1;
constexpr int64_t kElementsOpeningBytes = sizeof kElementsOpening - 1;
constexpr int64_t kEndElementsBytes = sizeof kEndElementsRecord - 1;
constexpr int64_t kVertexRecordBytes = 41;     // 39 columns and CR LF
constexpr int64_t kTriangleRecordBytes = 30;   // 28 columns and CR LF
constexpr int kFixedFieldWidth = 10;
constexpr int64_t kBlockBytes = int64_t(1) << 20;
constexpr int64_t kRoomBudgetBytes = int64_t(32) << 20;   // the blocks of all threads together
// Vertex numbers are kept in 32 bits, here and in the mesh library, with one value to spare.
constexpr int64_t kMostVertices = int64_t(UINT32_MAX) - 1;

// Where the file's bytes come from: a file read at offsets, or the whole file in memory.
struct ByteSource {
  const char* memory = nullptr;
  platform::File file;
  int64_t size = 0;

  // The bytes [offset, offset + count), count cut to the file's end: into buffer, or in place
  // when the file is in memory. False when the system fails to deliver them.
  bool view(int64_t offset, int64_t& count, char* buffer, const char*& bytes) const {
    count = std::max<int64_t>(0, std::min(count, size - offset));
    if (memory != nullptr) {
      bytes = memory + offset;
      return true;
    }
    bytes = buffer;
    for (int64_t done = 0; done < count;) {
      size_t got = 0;
      if (platform::ReadAt(file, offset + done, reinterpret_cast<unsigned char*>(buffer + done),
                           size_t(count - done), got) != 0)
        return false;
      if (got == 0) {   // the file has become shorter than it was: its end is here
        count = done;
        break;
      }
      done += int64_t(got);
    }
    return true;
  }
};

// What stands in a record slot of the coordinates section where no vertex record does, in the
// order a sequential reader tells them apart.
enum class SlotFault : uint64_t { EndOfSection, CutShort, TooManyVertices, NotAVertexRecord, NotANumber };

// The lowest slot with a fault, kept as slot * 8 + fault so that one atomic lowering decides.
class FirstFault {
 public:
  void note(int64_t slot, SlotFault fault) {
    uint64_t packed = uint64_t(slot) * 8 + uint64_t(fault), held = first_.load(std::memory_order_relaxed);
    while (packed < held && !first_.compare_exchange_weak(held, packed, std::memory_order_relaxed)) {
    }
  }
  bool found() const { return first_.load(std::memory_order_relaxed) != UINT64_MAX; }
  int64_t slot() const { return int64_t(first_.load(std::memory_order_relaxed) / 8); }
  SlotFault fault() const { return SlotFault(first_.load(std::memory_order_relaxed) % 8); }

 private:
  std::atomic<uint64_t> first_{UINT64_MAX};
};

// One worker's room for one block: its text and its coordinates.
struct BlockRoom {
  std::unique_ptr<char[]> text;
  std::unique_ptr<int32_t[]> hundredths;
};

// How one scan of the coordinates section goes: which slots it looks at, which records it hands
// on, and where they go.
struct ScanPlan {
  int64_t slotCount = 0;     // slots [0, slotCount) are looked at
  int64_t usedRecords = 0;   // records [0, usedRecords) go to the welder or the positions
  VertexWelder* welder = nullptr;
  std::vector<float>* positions = nullptr;
};

bool recordAt(const char* bytes, int64_t available, const char* text, int64_t length) {
  return available >= length && std::memcmp(bytes, text, size_t(length)) == 0;
}

}  // namespace

// A 10.2 field: blanks, an optional '-', digits, the point in the eighth column, two digits.
// Asterisks (a value that did not fit, an infinity or not a number) are refused.
static bool parseFixedField(const char* field, int32_t& hundredths) {
  int column = 0;
  while (column < kFixedFieldWidth && field[column] == ' ') ++column;
  bool negative = column < kFixedFieldWidth && field[column] == '-';
  if (negative) ++column;
  int64_t magnitude = 0;
  for (; column < kFixedFieldWidth - 3; ++column) {
    unsigned digit = unsigned(field[column]) - '0';
    if (digit > 9) return false;
    magnitude = magnitude * 10 + digit;
  }
  unsigned tenths = unsigned(field[8]) - '0';
  unsigned units = unsigned(field[9]) - '0';
  if (column != kFixedFieldWidth - 3 || field[7] != '.' || tenths > 9 || units > 9) return false;
  magnitude = magnitude * 100 + tenths * 10 + units;
  hundredths = int32_t(negative ? -magnitude : magnitude);
  return true;
}

// Parses the slots [first, first + count) of the coordinates section from bytes (available of
// them); returns the vertex records before the first fault, which it notes.
static int64_t parseVertexBlock(const char* bytes, int64_t available, int64_t first, int64_t count,
                                int32_t* hundredths, FirstFault& fault) {
  for (int64_t k = 0; k < count; ++k) {
    const char* record = bytes + k * kVertexRecordBytes;
    int64_t left = available - k * kVertexRecordBytes;
    int64_t slot = first + k;
    SlotFault found;
    if (recordAt(record, left, kEndCoordinatesRecord, kEndCoordinatesBytes))
      found = SlotFault::EndOfSection;
    else if (left < kVertexRecordBytes)
      found = SlotFault::CutShort;
    else if (slot == kMostVertices)
      found = SlotFault::TooManyVertices;
    else if (record[39] != '\r' || record[40] != '\n' || record[6] != ' ' || record[17] != ' ' || record[28] != ' ')
      found = SlotFault::NotAVertexRecord;
    else if (!parseFixedField(record + 7, hundredths[k * 3]) || !parseFixedField(record + 18, hundredths[k * 3 + 1]) ||
             !parseFixedField(record + 29, hundredths[k * 3 + 2]))
      found = SlotFault::NotANumber;
    else
      continue;
    fault.note(slot, found);
    return k;
  }
  return count;
}

// One scan of the coordinates section on every worker; false when the system fails to deliver
// the bytes. Blocks above a fault already found are passed over: that fault comes first.
static bool scanCoordinates(const ByteSource& source, const ScanPlan& plan, int64_t blockRecords,
                            std::vector<BlockRoom>& rooms, FirstFault& fault) {
  std::atomic<bool> unreadable{false};
  int64_t blockCount = (plan.slotCount + blockRecords - 1) / blockRecords;
  ForEachTask(int(rooms.size()), blockCount, [&](int64_t block, int worker) {
    int64_t first = block * blockRecords, count = std::min(blockRecords, plan.slotCount - first);
    if ((fault.found() && fault.slot() < first) || unreadable.load(std::memory_order_relaxed) ||
        (plan.welder != nullptr && plan.welder->full()))
      return;
    int64_t available = count * kVertexRecordBytes;
    const char* bytes = nullptr;
    if (!source.view(kOpeningBytes + first * kVertexRecordBytes, available, rooms[size_t(worker)].text.get(), bytes)) {
      unreadable.store(true, std::memory_order_relaxed);
      return;
    }
    int32_t* hundredths = rooms[size_t(worker)].hundredths.get();
    int64_t parsed = parseVertexBlock(bytes, available, first, count, hundredths, fault);
    int64_t handed = std::min(parsed, plan.usedRecords - first);
    if (handed <= 0) return;
    if (plan.welder != nullptr) {
      (void)plan.welder->Add(first, handed, hundredths);   // a full table is seen through full()
    } else if (plan.positions != nullptr) {
      float* positions = plan.positions->data() + first * 3;
      for (int64_t q = 0; q < handed * 3; ++q) positions[q] = HundredthsToFloat(hundredths[q]);
    }
  });
  return !unreadable.load(std::memory_order_relaxed);
}

// Whether the elements section of triangleCount records and its end follow the end of the
// coordinates at offset; only their framing is checked, the numbers being implied by the order.
// False in unreadable when the system fails to deliver the bytes.
static bool elementsComplete(const ByteSource& source, int64_t offset, int64_t triangleCount,
                             std::vector<BlockRoom>& rooms, bool& unreadable) {
  unreadable = false;
  char opening[kElementsOpeningBytes];
  int64_t available = kElementsOpeningBytes;
  const char* bytes = nullptr;
  if (!source.view(offset, available, opening, bytes)) return !(unreadable = true);
  if (!recordAt(bytes, available, kElementsOpening, kElementsOpeningBytes)) return false;
  offset += kElementsOpeningBytes;
  if ((source.size - offset) / kTriangleRecordBytes < triangleCount) return false;
  const int64_t blockRecords = kBlockBytes / kTriangleRecordBytes;
  std::atomic<bool> broken{false}, failed{false};
  ForEachTask(int(rooms.size()), (triangleCount + blockRecords - 1) / blockRecords, [&](int64_t block, int worker) {
    if (broken.load(std::memory_order_relaxed)) return;
    int64_t first = block * blockRecords, count = std::min(blockRecords, triangleCount - first);
    int64_t length = count * kTriangleRecordBytes;
    const char* records = nullptr;
    if (!source.view(offset + first * kTriangleRecordBytes, length, rooms[size_t(worker)].text.get(), records)) {
      failed.store(true, std::memory_order_relaxed);
      broken.store(true, std::memory_order_relaxed);
      return;
    }
    bool framed = length == count * kTriangleRecordBytes;
    for (int64_t t = 0; framed && t < count; ++t)
      framed = records[t * kTriangleRecordBytes + 28] == '\r' && records[t * kTriangleRecordBytes + 29] == '\n';
    if (!framed) broken.store(true, std::memory_order_relaxed);
  });
  if (failed.load()) return !(unreadable = true);
  if (broken.load()) return false;
  char end[kEndElementsBytes];
  available = kEndElementsBytes;
  if (!source.view(offset + triangleCount * kTriangleRecordBytes, available, end, bytes)) return !(unreadable = true);
  return recordAt(bytes, available, kEndElementsRecord, kEndElementsBytes);
}

// The vertex count that a complete file of this size has with nothing after its last record, or
// -1 when no count gives this size. With V = 3T + q (q below 3) the file has 153 T + 41 q bytes
// after its fixed records, and 41 q < 153 makes the count unique.
static int64_t countForSize(int64_t size) {
  int64_t rest = size - kOpeningBytes - kEndCoordinatesBytes - kElementsOpeningBytes - kEndElementsBytes;
  if (rest < 0) return -1;
  constexpr int64_t kTripleBytes = 3 * kVertexRecordBytes + kTriangleRecordBytes;
  int64_t triangles = rest / kTripleBytes, left = rest % kTripleBytes;
  if (left % kVertexRecordBytes != 0 || left / kVertexRecordBytes > 2) return -1;
  return triangles * 3 + left / kVertexRecordBytes;
}

static std::string faultText(const FirstFault& fault) {
  int64_t slot = fault.slot();
  std::string line = "line " + std::to_string(slot + 3);
  switch (fault.fault()) {
    case SlotFault::CutShort:
      return "unfinished: no \"end coordinates\" after " + std::to_string(slot) +
             " vertices (the run that wrote it did not complete; run the conversion again)";
    case SlotFault::TooManyVertices:
      return "more than " + std::to_string(kMostVertices) + " vertices, more than a mesh can index";
    case SlotFault::NotAVertexRecord:
      return line + ": not a vertex record of 39 columns";
    case SlotFault::NotANumber:
      return line + ": a coordinate is not a number with two decimals (asterisks: it did not fit)";
    case SlotFault::EndOfSection:
      break;
  }
  return std::string();
}

static int readSource(const ByteSource& source, const ReadOptions& options, IndexedMesh& mesh, MeshCounts& counts,
                      std::string& failure) {
  mesh = IndexedMesh{};
  counts = MeshCounts{};
  char opening[kOpeningBytes];
  int64_t available = kOpeningBytes;
  const char* bytes = nullptr;
  if (!source.view(0, available, opening, bytes)) {
    failure = "cannot be read";
    return 1;
  }
  if (!recordAt(bytes, available, kHeaderRecord, kHeaderBytes) ||
      !recordAt(bytes + kHeaderBytes, available - kHeaderBytes, kCoordinatesRecord, kOpeningBytes - kHeaderBytes)) {
    failure = "not a mesh file (the first two lines are not the mesh header and \"Coordinates\","
              " each ending in CR LF)";
    return 1;
  }
  const int64_t blockRecords = options.blockRecords > 0 ? options.blockRecords : kBlockBytes / kVertexRecordBytes;
  const int64_t slotLimit = (source.size - kOpeningBytes) / kVertexRecordBytes + 1;
  int threadCount = options.threadCount > 0 ? options.threadCount : platform::UsableCpuCount();
  // Every thread holds a block of text and its coordinates; on a machine of many CPUs the blocks
  // together stay within a budget.
  const int64_t roomBytes = std::max(blockRecords * kVertexRecordBytes, kBlockBytes) + blockRecords * 12;
  threadCount = int(std::clamp<int64_t>(std::min<int64_t>((slotLimit + blockRecords - 1) / blockRecords,
                                                          std::max<int64_t>(1, kRoomBudgetBytes / roomBytes)),
                                        1, threadCount));
  std::vector<BlockRoom> rooms(static_cast<size_t>(threadCount));
  for (BlockRoom& room : rooms) {
    room.text.reset(new (std::nothrow) char[size_t(std::max(blockRecords * kVertexRecordBytes, kBlockBytes))]);
    room.hundredths.reset(new (std::nothrow) int32_t[size_t(blockRecords) * 3]);
    if (!room.text || !room.hundredths) {
      failure = "not enough memory to read it";
      return 1;
    }
  }

  // A file of the size a complete one has is scanned up to the end record it should have, and
  // read into the mesh in that one scan. Any other is scanned first to find where its coordinates
  // end, then read; so is one whose section turns out to end earlier.
  ScanPlan plan;
  int64_t guess = countForSize(source.size);
  bool trusted = false;
  if (guess >= 0) {
    char end[kEndCoordinatesBytes];
    available = kEndCoordinatesBytes;
    if (!source.view(kOpeningBytes + guess * kVertexRecordBytes, available, end, bytes)) {
      failure = "cannot be read";
      return 1;
    }
    trusted = recordAt(bytes, available, kEndCoordinatesRecord, kEndCoordinatesBytes);
  }
  plan.slotCount = trusted ? guess + 1 : slotLimit;
  VertexWelder welder;
  int64_t budget = 0;
  bool tableFull = false;
  for (;;) {
    plan.usedRecords = trusted ? (plan.slotCount - 1) / 3 * 3 : 0;
    plan.welder = nullptr;
    plan.positions = nullptr;
    if (trusted && options.weld) {
      budget = tableFull ? VertexWelder::NextBudget(budget, plan.usedRecords)
                         : VertexWelder::FirstBudget(plan.usedRecords);
      if (!welder.Prepare(plan.usedRecords, budget, threadCount)) {
        failure = "not enough memory to weld its " + std::to_string(plan.usedRecords) + " vertices";
        return 1;
      }
      plan.welder = &welder;
    } else if (trusted) {
      mesh.positions.resize(size_t(plan.usedRecords) * 3);
      plan.positions = &mesh.positions;
    }
    FirstFault fault;
    if (!scanCoordinates(source, plan, blockRecords, rooms, fault)) {
      failure = "cannot be read";
      return 1;
    }
    tableFull = plan.welder != nullptr && welder.full();
    if (tableFull) continue;
    if (fault.fault() != SlotFault::EndOfSection) {
      failure = faultText(fault);
      return 1;
    }
    if (trusted && fault.slot() == plan.slotCount - 1) break;
    plan.slotCount = fault.slot() + 1;
    trusted = true;
  }

  const int64_t vertexCount = plan.slotCount - 1, triangleCount = vertexCount / 3;
  bool unreadable = false;
  if (!elementsComplete(source, kOpeningBytes + vertexCount * kVertexRecordBytes + kEndCoordinatesBytes,
                        triangleCount, rooms, unreadable)) {
    failure = unreadable ? "cannot be read"
                         : "unfinished: the elements section of " + std::to_string(triangleCount) +
                               " triangles is missing or cut short (run the conversion again)";
    return 1;
  }
  rooms.clear();
  if (options.weld) {
    welder.Finish(threadCount, mesh);
  } else {
    mesh.corners.resize(size_t(plan.usedRecords));
    for (size_t v = 0; v < mesh.corners.size(); ++v) mesh.corners[v] = uint32_t(v);
  }
  counts.vertexCount = vertexCount;
  counts.triangleCount = triangleCount;
  return 0;
}

// Allocations of the mesh's own arrays report a shortage as an exception; it ends here, as the
// reason of a refusal.
static int readGuarded(const ByteSource& source, const ReadOptions& options, IndexedMesh& mesh, MeshCounts& counts,
                       std::string& failure) {
  try {
    int status = readSource(source, options, mesh, counts, failure);
    // A refused file leaves no partial mesh: what the blocks had put there depends on which
    // of them ran before the fault was found.
    if (status != 0) mesh = IndexedMesh{}, counts = MeshCounts{};
    return status;
  } catch (const std::bad_alloc&) {
    mesh = IndexedMesh{};
    counts = MeshCounts{};
    failure = "not enough memory to read it";
    return 1;
  }
}

int ParseMesh(const char* bytes, size_t byteCount, const ReadOptions& options, IndexedMesh& mesh, MeshCounts& counts,
              std::string& failure) {
  ByteSource source;
  source.memory = bytes;
  source.size = int64_t(byteCount);
  return readGuarded(source, options, mesh, counts, failure);
}

// Why a file cannot be opened for reading, in the words a user knows.
static std::string openFailure(const std::string& path, int errorCode) {
  std::error_code code;
  std::filesystem::file_status status = std::filesystem::status(path, code);
  if (std::filesystem::is_directory(status)) return path + ": is a folder, not a mesh file";
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
    return path + ": is not a regular file (a pipe, a device or a socket): only a mesh file on disk is read";
  // The portable condition's words, the same on every system, rather than the system's own.
  if (code) return path + ": cannot be opened: " + code.default_error_condition().message();
  return path + ": cannot be opened: " +
         std::error_code(errorCode, std::system_category()).default_error_condition().message();
}

int ReadMesh(const std::string& path, const ReadOptions& options, IndexedMesh& mesh, MeshCounts& counts,
             std::string& failure) {
  mesh = IndexedMesh{};
  counts = MeshCounts{};
  ByteSource source;
  if (int error = platform::OpenShared(path.c_str(), source.file); error != 0) {
    failure = openFailure(path, error);
    return 1;
  }
  int status = 1;
  if (platform::FileSize(source.file, source.size) != 0)
    failure = "cannot be read";
  else
    status = readGuarded(source, options, mesh, counts, failure);
  (void)platform::Close(source.file);
  if (status != 0) failure = path + ": " + failure;
  return status;
}

}  // namespace meshio

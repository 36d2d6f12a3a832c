// Field file writing: the header planned against the program's count rule, values formatted in
// parallel chunks, each read back by the program's own scanner and written at its offset.
#include "field_writer.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>

#include "input_file.h"
#include "worker_threads.h"

namespace importer {

namespace {

constexpr size_t kMaxTextBytes = 32;           // the longest text a value gets, record end included
// A chunk's text is at most 2 MiB: the memory in flight is a few of them per thread.
constexpr int64_t kChunkValues = int64_t(1) << 16;
constexpr int kMaxDigits = 17;

// A run of consecutive field points, formatted into one block of records.
struct Chunk {
  int64_t firstPoint = 0;
  int64_t count = 0;
  std::vector<char> text;
  size_t used = 0;
  std::vector<float> expected;                 // the value of each record, in order
  std::vector<float> readBack;
};

}  // namespace

// The shortest text that reads back correctly rounded; an infinity as a number beyond the
// single range, which the program reads as that infinity.
static size_t shortestText(float value, char* out) {
  if (std::isinf(value)) {
    const char* text = value > 0 ? "1e39" : "-1e39";
    std::memcpy(out, text, std::strlen(text));
    return std::strlen(text);
  }
  return size_t(std::to_chars(out, out + kMaxTextBytes, value).ptr - out);
}

static bool sameBits(float left, float right) {
  return std::bit_cast<uint32_t>(left) == std::bit_cast<uint32_t>(right);
}

bool CheckedText(float value, std::string& text) {
  char buffer[kMaxTextBytes + 2];
  size_t length = shortestText(value, buffer);
  // The program's conversion differs from a correctly rounded one in the last bit for a few
  // texts; those get more digits until the program reads them back.
  for (int digits = 0; digits <= kMaxDigits; ++digits) {
    if (digits > 0) {
      if (std::isinf(value)) return false;
      length = size_t(std::to_chars(buffer, buffer + kMaxTextBytes, double(value),
                                    std::chars_format::scientific, digits - 1).ptr - buffer);
    }
    buffer[length] = '\r';
    buffer[length + 1] = '\n';
    float read = 0;
    if (ProgramReadValues(buffer, length + 2, 1, &read) && sameBits(read, value)) {
      text.assign(buffer, length);
      return true;
    }
  }
  return false;
}

std::string PlanHeader(const SourceArray& array, const FieldPlan& plan, FieldHeader& header) {
  std::string spacingText;
  if (!CheckedText(plan.spacing, spacingText)) return "the spacing cannot be written";
  header.spacing = plan.spacing;
  int64_t pointCount = 1;
  std::string extentsText;
  for (int axis = 0; axis < kFieldAxes; ++axis) {
    int64_t n = array.shape[plan.axes[axis]];
    header.points[axis] = n;
    if (__builtin_mul_overflow(pointCount, n, &pointCount) || pointCount > INT32_MAX)
      return "the array has more points than a field file can number (2147483647)";
    // The half-extent that puts n points on the axis: (n - 1)/2 steps of h either side, nudged
    // by whole floats until the program's own count agrees.
    float e = float(double(n - 1) / 2.0 * double(plan.spacing));
    std::string text;
    bool found = false;
    for (int step = 0; step < 1000 && !found; ++step) {
      if (!CheckedText(e, text)) return "a half-extent cannot be written";
      int32_t count = ProgramPointCount(e, plan.spacing);
      if (count == n) found = true;
      else e = std::nextafter(e, count > n ? 0.0f : INFINITY);
    }
    if (!found)
      return "no half-extent gives " + std::to_string(n) + " points with the spacing " + spacingText;
    header.halfExtents[axis] = e;
    extentsText += (axis == 0 ? "" : " ") + text;
  }
  header.text = std::to_string(pointCount) + "\r\n" + extentsText + "\r\n" + spacingText + "\r\n" +
                plan.comment + "\r\n";
  // The header read back by a run's own statements gives exactly the values planned.
  ProgramHeader read;
  bool same = ProgramReadHeader(header.text, read) && read.np == pointCount && sameBits(read.spacing, header.spacing);
  for (int axis = 0; axis < kFieldAxes; ++axis) same = same && sameBits(read.halfExtents[axis], header.halfExtents[axis]);
  if (!same) return "the header does not read back as planned";
  return "";
}

// Formats the chunk's points, walking the field order (first axis slowest) through the array's
// strides.
static void formatChunk(const SourceArray& array, const FieldHeader& header, const FieldPlan& plan,
                        Chunk& chunk) {
  const int64_t n1 = header.points[1], n2 = header.points[2];
  const int64_t s0 = array.strides[plan.axes[0]], s1 = array.strides[plan.axes[1]],
                s2 = array.strides[plan.axes[2]];
  chunk.text.resize(size_t(chunk.count) * kMaxTextBytes);
  chunk.expected.resize(size_t(chunk.count));
  int64_t i = chunk.firstPoint / (n1 * n2);
  int64_t j = chunk.firstPoint / n2 % n1;
  int64_t k = chunk.firstPoint % n2;
  char* out = chunk.text.data();
  const float* values = array.values.get();
  for (int64_t index = 0; index < chunk.count; ++index) {
    float value = values[i * s0 + j * s1 + k * s2];
    chunk.expected[size_t(index)] = value;
    out += shortestText(value, out);
    *out++ = '\r';
    *out++ = '\n';
    if (++k == n2) {
      k = 0;
      if (++j == n1) {
        j = 0;
        ++i;
      }
    }
  }
  chunk.used = size_t(out - chunk.text.data());
}

// Rewrites the chunk's records with the texts the program reads back, for the records whose
// shortest text it reads otherwise. Returns false when one has no such text.
static bool lengthenMisread(Chunk& chunk, int64_t& lengthened) {
  std::vector<char> rebuilt;
  rebuilt.reserve(chunk.used + 64);
  const char* record = chunk.text.data();
  const char* last = chunk.text.data() + chunk.used;
  for (int64_t index = 0; index < chunk.count; ++index) {
    const char* end = static_cast<const char*>(std::memchr(record, '\r', size_t(last - record)));
    if (sameBits(chunk.readBack[size_t(index)], chunk.expected[size_t(index)])) {
      rebuilt.insert(rebuilt.end(), record, end + 2);
    } else {
      std::string text;
      if (!CheckedText(chunk.expected[size_t(index)], text)) return false;
      rebuilt.insert(rebuilt.end(), text.begin(), text.end());
      rebuilt.push_back('\r');
      rebuilt.push_back('\n');
      ++lengthened;
    }
    record = end + 2;
  }
  chunk.text.swap(rebuilt);
  chunk.used = chunk.text.size();
  return true;
}

static std::string writeAt(platform::File file, int64_t offset, const char* bytes, size_t byteCount) {
  if (int osError = platform::WriteAt(file, offset, bytes, byteCount); osError != 0)
    return "cannot be written: " + SystemReason(osError);
  return "";
}

// Reads the chunk back through the program's scanner and mends the records it reads otherwise.
static std::string checkChunk(Chunk& chunk, int64_t& lengthened) {
  chunk.readBack.resize(size_t(chunk.count));
  if (!ProgramReadValues(chunk.text.data(), chunk.used, chunk.count, chunk.readBack.data()))
    return "the program's scanner refused a value text";
  for (int64_t index = 0; index < chunk.count; ++index) {
    if (!sameBits(chunk.readBack[size_t(index)], chunk.expected[size_t(index)])) {
      if (!lengthenMisread(chunk, lengthened))
        return "a value has no text that the program reads back";
      break;
    }
  }
  return "";
}

namespace {

// Where the chunks land: chunk c starts where chunk c - 1 ends, so each waits for the one
// before it to be placed, then writes at its own offset while the next ones are formatted.
struct Placement {
  std::mutex lock;
  std::condition_variable placed;
  int64_t nextChunk = 0;       // the chunk whose offset is to be given next
  int64_t nextOffset = 0;      // where it starts
  bool stopped = false;        // a failure: every worker ends
};

}  // namespace

// The offset of the chunk, once every chunk before it has one; false when the work stopped.
static bool placeChunk(Placement& placement, int64_t chunkIndex, size_t byteCount, int64_t& offset) {
  std::unique_lock<std::mutex> hold(placement.lock);
  placement.placed.wait(hold, [&] { return placement.stopped || placement.nextChunk == chunkIndex; });
  if (placement.stopped) return false;
  offset = placement.nextOffset;
  placement.nextOffset += int64_t(byteCount);
  ++placement.nextChunk;
  placement.placed.notify_all();
  return true;
}

static void stopPlacement(Placement& placement) {
  std::lock_guard<std::mutex> hold(placement.lock);
  placement.stopped = true;
  placement.placed.notify_all();
}

std::string WriteFieldValues(const SourceArray& array, const FieldPlan& plan,
                             const FieldHeader& header, int workerCount, platform::File file,
                             WriteSummary& summary) {
  if (std::string failure = writeAt(file, 0, header.text.data(), header.text.size()); !failure.empty())
    return failure;
  const int64_t total = header.points[0] * header.points[1] * header.points[2];
  const int64_t chunkCount = (total + kChunkValues - 1) / kChunkValues;
  // Each worker's chunk is sized here, on the calling thread: as many workers as chunks can be
  // had, and formatting asks for no memory of its own.
  std::vector<Chunk> chunks;
  const int wanted = int(std::clamp<int64_t>(chunkCount, 1, std::max(workerCount, 1)));
  // The standard library reports memory it cannot have by throwing; it is caught here, at its edge.
  try {
    chunks.reserve(size_t(wanted));
    while (int(chunks.size()) < wanted) {
      Chunk chunk;
      const size_t values = size_t(std::min(kChunkValues, total));
      chunk.text.resize(values * kMaxTextBytes);
      chunk.expected.resize(values);
      chunk.readBack.resize(values);
      chunks.push_back(std::move(chunk));
    }
  } catch (const std::bad_alloc&) {
    if (chunks.empty()) return "needs more memory than there is for its text";
  }
  const int workers = int(chunks.size());
  Placement placement;
  placement.nextOffset = int64_t(header.text.size());
  std::atomic<int64_t> nextChunk{0};
  std::vector<std::string> failures(static_cast<size_t>(workers));
  std::vector<int64_t> lengthened(static_cast<size_t>(workers), 0);
  auto work = [&](int worker) {
    Chunk& chunk = chunks[size_t(worker)];
    for (int64_t chunkIndex = nextChunk++; chunkIndex < chunkCount; chunkIndex = nextChunk++) {
      chunk.firstPoint = chunkIndex * kChunkValues;
      chunk.count = std::min(kChunkValues, total - chunk.firstPoint);
      std::string failure;
      // A chunk the system has no memory for is reported here, at the standard library's edge.
      try {
        formatChunk(array, header, plan, chunk);
        failure = checkChunk(chunk, lengthened[size_t(worker)]);
      } catch (const std::bad_alloc&) {
        failure = "needs more memory than there is for its text";
      }
      int64_t offset = 0;
      if (failure.empty() && !placeChunk(placement, chunkIndex, chunk.used, offset)) return;
      if (failure.empty()) failure = writeAt(file, offset, chunk.text.data(), chunk.used);
      if (!failure.empty()) {
        failures[size_t(worker)] = failure;
        stopPlacement(placement);
        return;
      }
    }
  };
  if (!RunParts(workers, work)) return "needs more memory than there is for its text";
  for (const std::string& failure : failures)
    if (!failure.empty()) return failure;
  summary.valueCount = total;
  summary.byteCount = placement.nextOffset;
  for (int64_t count : lengthened) summary.lengthenedTexts += count;
  return "";
}

// A name a run reads whole only in quotes: one with a separator or a quote in it.
static bool needsQuotes(const std::string& name) {
  return name.find_first_of(" ,/\t'\"") != std::string::npos;
}

std::string LevelListText(const std::vector<LevelEntry>& levels, std::string& text) {
  text = std::to_string(levels.size()) + "\r\n";
  for (const LevelEntry& level : levels) {
    std::string value;
    if (!CheckedText(level.value, value)) return "a level value cannot be written";
    std::string name = level.name;
    if (needsQuotes(name)) {
      std::string quoted = "'";
      for (char c : name) {
        quoted += c;
        if (c == '\'') quoted += '\'';
      }
      name = quoted + "'";
    }
    text += value + " " + name + "\r\n";
  }
  return "";
}

}  // namespace importer

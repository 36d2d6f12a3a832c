// The field file and the grid rebuilt from it: the point counts in extended precision, the
// coordinates as running single-precision sums, one value per point read in index order.
#include "conversion/field_grid.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "conversion/field_blocks.h"
#include "conversion/ordered_tasks.h"
#include "platform/platform.h"
#include "textio/error_numbers.h"
#include "textio/units.h"

// The point count is defined in the x87 extended format: a 64-bit significand, every step
// rounded to nearest. GCC and Clang on x86-64 give long double exactly that format (and the
// x87 unit, never SSE, computes it); a platform where long double is anything else would count
// some axes wrong, so the build stops here instead.
static_assert(std::numeric_limits<long double>::digits == 64,
              "the point count needs long double with a 64-bit significand");
static_assert(std::numeric_limits<float>::is_iec559, "coordinates are IEEE single precision");

long double ReciprocalSpacing(float h) {
  // Division by zero gives an infinity (floating-point traps stay masked), which the count maps
  // to the lowest integer.
  return 1.0L / static_cast<long double>(h);
}

int32_t AxisPointCount(float e, long double r) {
  // Three separately rounded steps: the product with the reciprocal, not a division by h, and
  // the addition of 1 after the product. Each assignment rounds to the 64-bit significand.
  long double q = (2.0L * static_cast<long double>(e)) * r;
  long double u = q + 1.0L;
  // The comparisons are false for a NaN; the bounds keep the conversion below defined.
  if (!(u > -2147483649.0L && u < 2147483648.0L)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(u);
}

// Multiplies into product unless the result overflows 64 bits; returns false on overflow.
static bool multiplyChecked(int64_t left, int64_t right, int64_t& product) {
  return !__builtin_mul_overflow(left, right, &product);
}

// Sizes and obtains the value and axis arrays for the header read; returns 0 or the memory error.
// Records the statements read before the blocks take over again.
constexpr int64_t kFirstStatementStretch = 64;

[[nodiscard]] static int allocateGrid(ScalarGrid& grid) {
  bool hasPoints = grid.nx >= 1 && grid.ny >= 1 && grid.nz >= 1;
  int64_t pointCount = 0;
  if (hasPoints) {
    int64_t planeCount = 0;
    if (!multiplyChecked(grid.ny, grid.nz, planeCount) ||
        !multiplyChecked(grid.nx, planeCount, pointCount))
      return errors::kNoMemory;
  }
  // A file whose NP falls short of the grid still gets room for every point it describes.
  int64_t valueCount = grid.NP > 0 ? grid.NP : 0;
  if (pointCount > valueCount) valueCount = pointCount;
  int64_t axisCount = hasPoints ? int64_t(grid.nx) + grid.ny + grid.nz : 0;

  // Test the size, with what the process itself holds, against what the machine can give before
  // touching anything: an allocation the system grants lazily would otherwise end in the
  // out-of-memory kill once it is filled.
  int64_t floatCount = 0;
  if (__builtin_add_overflow(valueCount, axisCount, &floatCount)) return errors::kNoMemory;
  int64_t byteCount = 0;
  if (!multiplyChecked(floatCount, int64_t(sizeof(float)), byteCount)) return errors::kNoMemory;
  const uint64_t allocatable = platform::AllocatableBytes();
  if (uint64_t(byteCount) > allocatable || allocatable - uint64_t(byteCount) < kProcessBytes)
    return errors::kNoMemory;

  // calloc hands out zero pages the system maps only when they are written, so storage beyond
  // the points in use costs nothing, and a null value leaves its point at 0. The pages stay
  // ordinary ones: on a virtual machine whose host takes back free memory, a large page costs
  // several times more at its first write than the ordinary pages it replaces (measured: 512 MiB
  // in 1.4 s against 0.22 s on one thread), and the read writes every page once.
  if (valueCount > 0) {
    grid.f = static_cast<float*>(std::calloc(size_t(valueCount), sizeof(float)));
    if (grid.f == nullptr) return errors::kNoMemory;
  }
  grid.valueCapacity = valueCount;
  if (!hasPoints) return 0;
  grid.x = static_cast<float*>(std::calloc(size_t(axisCount), sizeof(float)));
  if (grid.x == nullptr) return errors::kNoMemory;
  grid.y = grid.x + grid.nx;
  grid.z = grid.y + grid.ny;
  return 0;
}

// Fills one axis with its running coordinates: start at -e, add h once per point.
static void buildAxis(float* axis, int32_t count, float e, float h) {
  float running = -e;
  for (int32_t index = 0; index < count; ++index) {
    axis[index] = running;
    running = running + h;   // rounded to single precision before it is used again
  }
}

// The status of a statement's step on unit 50: 0, or the failure with its column.
[[nodiscard]] static int readStep(const Units& units, const FreeFormRead& statement, int status,
                                  Failure& failure) {
  if (status != 0) failure = ReadFailure(units, statement, kFieldFileUnit, status);
  return status;
}

// One read statement on unit 50 taking a real into each of the count targets; with none it
// skips one record whole. Returns 0 or the error number with failure set.
[[nodiscard]] static int readReals(Units& units, float* const* targets, int count, Failure& failure) {
  FreeFormRead statement;
  if (int status = readStep(units, statement, begin(units, statement, kFieldFileUnit), failure))
    return status;
  for (int item = 0; item < count; ++item) {
    if (int status = readStep(units, statement, readReal(statement, *targets[item]), failure))
      return status;
  }
  return readStep(units, statement, finish(statement), failure);
}

int LoadFieldFile(Units& units, const char (&name)[kNameCharacters], ScalarGrid& grid,
                  const ParallelPlan& plan, Failure& failure) {
  FieldHeader header;
  return LoadFieldFileWithHeader(units, name, grid, plan, false, header, failure);
}

int LoadFieldFileWithHeader(Units& units, const char (&name)[kNameCharacters], ScalarGrid& grid,
                            const ParallelPlan& plan, bool keepUnit, FieldHeader& header, Failure& failure) {
  header = FieldHeader{};
  if (int status = OpenUnit(units, kFieldFileUnit, name, kNameCharacters, OpenStatus::Old); status != 0) {
    failure = UnitFailure(units, kFieldFileUnit, status);
    return status;
  }

  int32_t np = 0;
  FreeFormRead npStatement;
  if (int status = readStep(units, npStatement, begin(units, npStatement, kFieldFileUnit), failure))
    return status;
  if (int status = readStep(units, npStatement, readInteger(npStatement, np), failure))
    return status;
  if (int status = readStep(units, npStatement, finish(npStatement), failure)) return status;
  header.declaredPoints = np;
  float& a = header.halfExtents[0];
  float& b = header.halfExtents[1];
  float& c = header.halfExtents[2];
  float& h = header.spacing;
  float* const extents[] = {&a, &b, &c};
  if (int status = readReals(units, extents, 3, failure)) return status;
  float* const spacing[] = {&h};
  if (int status = readReals(units, spacing, 1, failure)) return status;
  // The record after h, whatever it holds.
  if (int status = readReals(units, nullptr, 0, failure)) return status;
  header.read = true;

  grid.NP = np;
  long double r = ReciprocalSpacing(h);
  grid.nx = AxisPointCount(a, r);
  grid.ny = AxisPointCount(b, r);
  grid.nz = AxisPointCount(c, r);
  if (allocateGrid(grid) != 0) {
    failure = Failure{};
    failure.errorNumber = errors::kNoMemory;
    return errors::kNoMemory;
  }

  if (grid.x != nullptr) {
    // Every point of one i shares its x (and likewise y with j, z with k), so the running sums
    // of the point-by-point walk are the same as these per-axis ones: X is advanced once per i,
    // Y restarts at -b for every i and Z at -c for every j.
    buildAxis(grid.x, grid.nx, a, h);
    buildAxis(grid.y, grid.ny, b, h);
    buildAxis(grid.z, grid.nz, c, h);
    // One statement per point, each taking one real from its own record. The plain records go
    // to the workers first; the statements take whatever they leave, from where they stopped.
    int64_t pointCount = int64_t(grid.nx) * grid.ny * grid.nz;
    int64_t valuesRead = 0;
    // The blocks on as many threads as the memory beside the grid allows.
    const ParallelPlan readPlan =
        PlanWithinMemory(plan, GridBytes(grid), 0, platform::AllocatableBytes());
    grid.releaseThreads = readPlan.threadCount;
    // After a record the blocks cannot take, the statements read a stretch of records and hand
    // the place back; the stretch doubles each time the blocks take nothing from there, so a
    // file that is not plain at all is read by the statements almost whole.
    bool inBlocks = readPlan.threadCount > 1 && pointCount >= readPlan.minimumParallelValues;
    int64_t stretch = kFirstStatementStretch;
    FreeFormRead statement;
    while (valuesRead < pointCount) {
      if (inBlocks) {
        int64_t taken = 0;
        bool restForStatements = false;
        if (int status = ReadValueBlocks(units, kFieldFileUnit, grid.f + valuesRead,
                                         pointCount - valuesRead, readPlan, taken, restForStatements);
            status != 0) {
          failure = UnitFailure(units, kFieldFileUnit, status);
          return status;
        }
        valuesRead += taken;
        if (valuesRead == pointCount) break;
        stretch = taken > 0 ? kFirstStatementStretch : stretch * 2;
        // The last few values, too few for a block, are the statements' whole.
        if (restForStatements) inBlocks = false;
      }
      const int64_t left = pointCount - valuesRead;
      const int64_t count = inBlocks && stretch < left ? stretch : left;
      if (int status = readRealRecords(units, statement, kFieldFileUnit, grid.f + valuesRead, count);
          status != 0)
        return readStep(units, statement, status, failure);
      valuesRead += count;
    }
  }

  if (keepUnit) return 0;
  if (int status = CloseUnit(units, kFieldFileUnit); status != 0) {
    failure = UnitFailure(units, kFieldFileUnit, status);
    return status;
  }
  return 0;
}

uint64_t GridBytes(const ScalarGrid& grid) {
  const uint64_t axisCount = grid.x != nullptr ? uint64_t(grid.nx) + grid.ny + grid.nz : 0;
  return (uint64_t(grid.valueCapacity) + axisCount) * sizeof(float);
}

// Value arrays from this size on give their pages back on several threads before they are freed:
// the system gives back one page after another, some 70 ms for 512 MiB of ordinary pages, and
// several threads do it in about a third of that.
constexpr uint64_t kParallelReleaseBytes = uint64_t(64) << 20;
constexpr uint64_t kReleaseChunkBytes = uint64_t(8) << 20;

static void releaseValuePages(const ScalarGrid& grid) {
  const uint64_t byteCount = uint64_t(grid.valueCapacity) * sizeof(float);
  if (grid.f == nullptr || grid.releaseThreads < 2 || byteCount < kParallelReleaseBytes) return;
  const int64_t chunkCount = int64_t((byteCount + kReleaseChunkBytes - 1) / kReleaseChunkBytes);
  TaskBoard board;
  if (!PrepareTasks(board, chunkCount, grid.releaseThreads)) return;   // free alone does it
  unsigned char* const bytes = reinterpret_cast<unsigned char*>(grid.f);
  (void)RunOrderedTasks(
      board, 0, [](int64_t) { return uint64_t(0); },
      [&](int64_t chunk, int) {
        const uint64_t offset = uint64_t(chunk) * kReleaseChunkBytes;
        const uint64_t length = byteCount - offset < kReleaseChunkBytes ? byteCount - offset : kReleaseChunkBytes;
        platform::ReleasePages(bytes + offset, size_t(length));
        return 0;
      },
      [](int64_t, int) { return kTakeContinue; });
}

void ReleaseScalarGrid(ScalarGrid& grid) {
  releaseValuePages(grid);
  std::free(grid.f);
  std::free(grid.x);   // y and z live in the same block
  grid = ScalarGrid{};
}

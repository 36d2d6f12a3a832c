// The field file and the grid rebuilt from it: the exact point counts per axis, the coordinates
// by running single-precision sums, and one value per point.
#pragma once

#include <cstdint>

#include "conversion/parallel_plan.h"
#include "textio/failure.h"
#include "textio/free_form_reader.h"

constexpr int32_t kFieldFileUnit = 50;

// Point (i, j, k), 1-based, has the index p = (i - 1)·ny·nz + (j - 1)·nz + k. Every point with
// the same i has the same x (likewise y with j, z with k), so coordinates are kept per axis.
struct ScalarGrid {
  int32_t NP = 0;                 // capacity read from the file
  int32_t nx = 0, ny = 0, nz = 0;
  float* x = nullptr;             // nx values: x of i = 1 .. nx at x[i - 1]
  float* y = nullptr;             // ny values (after x in the same block when loaded)
  float* z = nullptr;             // nz values (after y in the same block when loaded)
  float* f = nullptr;             // valueCapacity values, point p at f[p - 1]
  int64_t valueCapacity = 0;      // max(NP, nx·ny·nz when all counts are at least 1)
  int releaseThreads = 1;         // the threads that give the values' memory back
};

// The number of points along an axis of half-extent e, given r = 1/h in extended precision.
int32_t AxisPointCount(float e, long double r);
// 1/h in the extended format, as AxisPointCount expects it.
long double ReciprocalSpacing(float h);

// Reads the field file called name on unit 50 into the grid. Returns 0, or the error number with
// failure set (168 with no unit when the grid cannot be allocated); the unit may stay connected
// after a failure. Axis arrays exist only when all three counts are >= 1.
// The value records are read on plan.threadCount threads when there are enough of them.
[[nodiscard]] int LoadFieldFile(Units& units, const char (&name)[kNameCharacters], ScalarGrid& grid,
                                const ParallelPlan& plan, Failure& failure);
// The bytes the grid's arrays hold.
uint64_t GridBytes(const ScalarGrid& grid);
// What the header statements of a field file read: NP, the half-extents and h, as far as they got.
struct FieldHeader {
  int32_t declaredPoints = 0;
  float halfExtents[3] = {0, 0, 0};
  float spacing = 0;
  bool read = false;              // all four statements read
};

// LoadFieldFile, giving the header as read too. With keepUnit, a load that succeeds leaves the
// unit connected just after the last value's record, for a caller that reads on (and closes it).
[[nodiscard]] int LoadFieldFileWithHeader(Units& units, const char (&name)[kNameCharacters], ScalarGrid& grid,
                                          const ParallelPlan& plan, bool keepUnit, FieldHeader& header,
                                          Failure& failure);

// Releases the arrays of a grid that LoadFieldFile filled and resets it; a large value array's
// pages go back to the system on the grid's release threads first.
void ReleaseScalarGrid(ScalarGrid& grid);

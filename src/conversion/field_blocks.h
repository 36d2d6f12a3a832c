// The field file's value records read in parallel: the file cut into blocks, each block's plain
// records parsed by a worker, the values put in place in file order. Whatever is not plain goes
// back to the read statements, so every value, record count and fault is the sequential one.
#pragma once

#include <cstdint>

#include "conversion/parallel_plan.h"
#include "textio/units.h"

// Reads up to count value records from the unit's position (a record start of a file unit) into
// values[0], values[1], ..., on plan.threadCount threads. Returns 0 with valuesRead set; when it
// is below count, the unit is set to read the next record after them as the statements would
// have left it, so they go on with the rest (with all count read, only closing may follow). A
// block that cannot be read ends the blocks there: the statements meet the fault, as one thread
// does. No block reads past the end of the earliest 8 KiB load (on one thread's grid of loads)
// in which the last of the count values could end, so nothing is read that one thread would not
// read before its last value; restForStatements is set when the values left are too few for a
// block under that bound, and the statements should read them all. Returns nothing else.
[[nodiscard]] int ReadValueBlocks(Units& units, int32_t unitNumber, float* values, int64_t count,
                                  const ParallelPlan& plan, int64_t& valuesRead, bool& restForStatements);

// The case table and the level list read from their files, and the fixed edge table.
#pragma once

#include <cstdint>

#include "textio/failure.h"
#include "textio/free_form_reader.h"

constexpr int32_t kCaseTableUnit = 10;
constexpr int32_t kLevelListUnit = 10;
constexpr int kCaseRows = 256;
constexpr int kCaseEntries = 16;
constexpr int kEdgeCount = 12;

// Row r (1 to 256) holds, before its first 0, the edges cut for corner mask r - 1.
struct CaseTable {
  int32_t entries[kCaseRows][kCaseEntries] = {};
};

// The first and second corner (1 to 8) of each edge 1 to 12.
struct EdgeEnds {
  int32_t corners[kEdgeCount][2] = {};
};

// N levels as three parallel arrays, in the order of the file.
struct LevelList {
  int32_t count = 0;                         // N; no entries when N <= 0
  float* values = nullptr;
  char (*names)[kNameCharacters] = nullptr;
  int64_t* vertexCounters = nullptr;
};

// Fills the table from "matcon.dat" on unit 10. Returns 0, or the error number with failure set
// (168 with no unit when memory fails); the unit may stay connected after a failure.
[[nodiscard]] int LoadCaseTable(Units& units, CaseTable& table, Failure& failure);
// Fills the edge table with its fixed values.
void FillEdgeEnds(EdgeEnds& edges);
// Reads N and the N entries from "Velmoran.txt" on unit 10 into a new list. Returns 0, or the
// error number with failure set; the unit may stay connected after a failure.
[[nodiscard]] int LoadLevelList(Units& units, LevelList& levels, Failure& failure);
// Releases the list's arrays.
void ReleaseLevelList(LevelList& levels);

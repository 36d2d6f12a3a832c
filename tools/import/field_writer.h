// The field file as a run will read it: the header that gives exactly the array's points per
// axis, every value as the shortest text the program reads back to the same single-precision
// value, CR LF record ends; and the level list beside it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "array_sources.h"
#include "platform/platform.h"
#include "program_reading.h"

namespace importer {

constexpr int kFieldAxes = 3;

// Which array axis becomes each axis of the field file, and the grid the field file states.
struct FieldPlan {
  int axes[kFieldAxes] = {0, 1, 2};    // field axis a takes array axis axes[a]
  bool realUnits = false;              // h is the real spacing instead of 1
  float spacing = 1;                   // h; the real spacing only with realUnits
  std::string comment;                 // the header's free line (no CR, LF or 0x1A)
};

// The header values as written and as the program reads them.
struct FieldHeader {
  int64_t points[kFieldAxes] = {0, 0, 0};
  float halfExtents[kFieldAxes] = {0, 0, 0};
  float spacing = 0;
  std::string text;                    // the four header records
};

// The shortest text the program reads back to value ("1e39" for an infinity); false when no text
// of up to 17 digits reads back.
[[nodiscard]] bool CheckedText(float value, std::string& text);

// The half-extents and spacing for which the program's count rule gives the array's points on
// each field axis. Returns "" or the reason no such header exists.
std::string PlanHeader(const SourceArray& array, const FieldPlan& plan, FieldHeader& header);

// Timing-free counts of a written field file.
struct WriteSummary {
  int64_t valueCount = 0;
  int64_t byteCount = 0;
  int64_t lengthenedTexts = 0;         // values whose shortest text the program reads otherwise
};

// Writes the header and every value of array into file from its start: workerCount threads
// each format a run of points, read it back, and write it at its place in the file. The bytes do
// not depend on workerCount. Returns "" or the reason the file could not be written in full.
std::string WriteFieldValues(const SourceArray& array, const FieldPlan& plan,
                             const FieldHeader& header, int workerCount, platform::File file,
                             WriteSummary& summary);

// One level of the level list.
struct LevelEntry {
  float value = 0;
  std::string name;                    // the mesh file's name, at most 15 characters
};

// The level list text: the count, then one "value name" record per level, a name with a blank,
// comma, slash or quote in apostrophes. Returns "" or the reason.
std::string LevelListText(const std::vector<LevelEntry>& levels, std::string& text);

}  // namespace importer

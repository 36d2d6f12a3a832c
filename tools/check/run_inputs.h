// What a run makes of the three inputs in the current folder, found with the program's own
// loaders and a counting sweep, nothing written: the checker's one coupling to the program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "textio/free_form_reader.h"

namespace checker {

// The characters a run keeps of a name, typed or listed.
constexpr size_t kNameLength = size_t(kNameCharacters);

// One input's reading: 0, or the program's error number and the diagnostic a run would show.
struct InputReading {
  bool attempted = false;
  int errorNumber = 0;                // the program's internal number
  int shownNumber = 0;                // as a diagnostic shows it
  std::string diagnostic;
};

// The shown numbers the checker explains.
constexpr int kShownEndOfFile = 94;
constexpr int kShownNoSeparator = 112;
constexpr int kShownFileNotFound = 151;
constexpr int kShownFileInUse = 160;

struct LevelFacts {
  float value = 0;
  std::string name;                   // as the run keeps it, trailing blanks trimmed
  int64_t vertexCount = -1;           // from the counting sweep; -1 when there was no sweep
};

struct FieldFacts {
  // The header as the loader's statements read it; every value 0 when never read.
  int32_t declaredPoints = 0;         // NP
  float halfExtents[3] = {0, 0, 0};
  float spacing = 0;
  int32_t points[3] = {0, 0, 0};      // nx, ny, nz by the count rule
  bool headerRead = false;
  // Set once the grid is loaded.
  float coordinateLow[3] = {0, 0, 0}, coordinateHigh[3] = {0, 0, 0};
  float valueLow = 0, valueHigh = 0;
  int64_t valuesPresent = -1;         // values read before a failure, or -1 when all were read
  int64_t valuesLeft = 0;             // value records after the last point's
  bool unreadableAfterValues = false; // text after the values that is no number
};

struct RunFacts {
  std::string typedName;              // the answer as given
  std::string promptName;             // the name the run takes from that answer, trimmed
  InputReading caseTable, levelList, fieldFile;
  std::vector<LevelFacts> levels;
  FieldFacts field;
  bool swept = false;
};

// The name a run takes from the answer typed at the prompt (15 characters at most, an unquoted
// one cut at a blank, comma or slash). Returns false when the answer gives no name.
bool PromptName(const std::string& answer, std::string& name);

// Reads matcon.dat, Velmoran.txt and the field file as a run would, then, when all three load,
// counts every level's vertices with the cell sweep. Fills facts; never writes a file.
void GatherRunFacts(const std::string& answer, RunFacts& facts);

}  // namespace checker

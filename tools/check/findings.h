// The checker's verdict: what a run makes of the inputs, in plain words, and the findings where
// a run would not do what the inputs most likely mean.
#pragma once

#include <string>
#include <vector>

#include "run_inputs.h"

namespace checker {

// The bytes of the three inputs, as far as they could be read.
struct InputTexts {
  bool caseTablePresent = false, levelListPresent = false, fieldPresent = false;
  std::string caseTable, levelList, field;
  std::string fieldPath;             // the field file as the run opens it
};

struct Report {
  std::vector<std::string> lines;     // what a run makes of the inputs
  std::vector<std::string> notes;     // worth knowing, but a run still does what is meant
  std::vector<std::string> findings;  // each a problem and, where there is one, its fix
};

// A level name as written in the level list: the text a run reads for it, what an unquoted name
// would have been without its slash, and whether it stood in quotes.
struct WrittenName {
  std::string text;
  std::string untilBlank;            // an unquoted name read on to the next blank or comma
  bool quoted = false;
};

// The written names of the level list's levels, one per record after the count's; records that
// hold no name give an empty entry.
std::vector<WrittenName> WrittenLevelNames(const std::string& levelList);

// Line feeds with no carriage return before them, up to a 0x1A end mark.
long long BareLineFeeds(const std::string& bytes);

// Bytes of a mesh file with vertexCount vertices.
long long MeshFileBytes(long long vertexCount);

// count and the noun, in the plural unless count is 1: "1 value", "2 values".
std::string Counted(long long count, const std::string& noun);

// The text with every control byte (below 32, and 127) shown as \xHH and a backslash as \\, so
// that what a file or an answer holds cannot act on the terminal.
std::string Printable(const std::string& text);

// The verdict on the facts a run's loaders gave.
void AnalyseRun(const RunFacts& facts, const InputTexts& texts, Report& report);

}  // namespace checker

// The program's own reading of what the importer writes: its point count rule and its free-form
// reader, so that every header value and field value is checked as a run will take it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace importer {

// The points a run gives an axis of half-extent e with spacing h.
int32_t ProgramPointCount(float e, float h);

// Reads texts written for one reader: a scratch file that the program's reader takes its
// records from. Open makes the file; the destructor deletes it.
class ProgramReader {
 public:
  ProgramReader() = default;
  ProgramReader(const ProgramReader&) = delete;
  ProgramReader& operator=(const ProgramReader&) = delete;
  ~ProgramReader();

  // Creates the scratch file in folder. Returns 0 or the system's error number.
  [[nodiscard]] int Open(const std::string& folder);
  // Reads count records of one real each (the bytes, CR LF ended) as a run reads field values
  // into values. Returns 0 or the program's error number.
  [[nodiscard]] int ReadValues(const char* records, size_t byteCount, int64_t count, float* values);

 private:
  std::string path_;
  int descriptor_ = -1;
};

}  // namespace importer

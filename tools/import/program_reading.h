// The program's own reading of what the importer writes: its point count rule and its free-form
// reader, so that every header value and field value is checked as a run will take it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct Run;

namespace importer {

// The points a run gives an axis of half-extent e with spacing h.
int32_t ProgramPointCount(float e, float h);

// The program's reader on a run of its own and a scratch file it takes its records from, so
// that readers on several threads never share a unit. Open makes the file; the destructor
// deletes it.
class ProgramReader {
 public:
  ProgramReader();
  ProgramReader(const ProgramReader&) = delete;
  ProgramReader& operator=(const ProgramReader&) = delete;
  ~ProgramReader();

  // Creates the scratch file in folder. Returns 0 or the system's error number.
  [[nodiscard]] int Open(const std::string& folder);
  // Reads count records of one real each (the bytes, CR LF ended) as a run reads field values
  // into values. Returns 0 or the program's error number.
  [[nodiscard]] int ReadValues(const char* records, size_t byteCount, int64_t count, float* values);

 private:
  std::unique_ptr<Run> run_;
  std::string path_;
  int descriptor_ = -1;
  bool unlinkOnClose_ = false;
};

}  // namespace importer

// The importer's one coupling to the program: the count rule of the field grid and the
// free-form reader behind the field's value records, reached through a numbered unit.
#include "program_reading.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "conversion/field_grid.h"
#include "textio/free_form_reader.h"
#include "textio/units.h"

namespace importer {

// A unit number no run gives its inputs (10, 50) and above the levels the importer writes
// nothing on; the importer is a process of its own, so no run shares its units.
constexpr int32_t kScratchUnit = 32000;

int32_t ProgramPointCount(float e, float h) { return AxisPointCount(e, ReciprocalSpacing(h)); }

ProgramReader::~ProgramReader() {
  if (descriptor_ >= 0) ::close(descriptor_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

int ProgramReader::Open(const std::string& folder) {
  std::string pattern = folder + "/.isomesh-import-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  descriptor_ = ::mkstemp(name.data());
  if (descriptor_ < 0) return errno;
  path_ = name.data();
  return 0;
}

int ProgramReader::ReadValues(const char* records, size_t byteCount, int64_t count, float* values) {
  // The file is never cut: the reader takes count records and never looks past them, and pages
  // kept from the last chunk are rewritten without being cleared again.
  for (size_t written = 0; written < byteCount;) {
    ssize_t result = ::pwrite(descriptor_, records + written, byteCount - written, off_t(written));
    if (result < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    written += size_t(result);
  }
  if (int status = OpenUnit(kScratchUnit, path_.c_str(), "old"); status != 0) return status;
  int status = readRealRecords(kScratchUnit, values, count);
  if (status != 0) EndStatement();   // a failed read leaves its statement in progress
  int closeStatus = CloseUnit(kScratchUnit);
  return status != 0 ? status : closeStatus;
}

}  // namespace importer

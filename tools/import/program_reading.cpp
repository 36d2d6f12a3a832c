// The importer's one coupling to the program: the count rule of the field grid and the
// free-form reader behind the field's value records, reached through a numbered unit.
#include "program_reading.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "conversion/field_grid.h"
#include "conversion/run.h"
#include "textio/free_form_reader.h"
#include "textio/units.h"

namespace importer {

constexpr int32_t kScratchUnit = kFieldFileUnit;

int32_t ProgramPointCount(float e, float h) { return AxisPointCount(e, ReciprocalSpacing(h)); }

ProgramReader::ProgramReader() : run_(std::make_unique<Run>()) {}

ProgramReader::~ProgramReader() {
  if (descriptor_ >= 0) ::close(descriptor_);
  if (unlinkOnClose_) ::unlink(path_.c_str());
}

int ProgramReader::Open(const std::string& folder) {
  // A file in memory where the system has them, reached by name through the process's own
  // descriptors, so the scratch bytes never go to a disk; else a hidden file in folder.
  descriptor_ = ::memfd_create("isomesh-import-check", MFD_CLOEXEC);
  if (descriptor_ >= 0) {
    path_ = "/proc/self/fd/" + std::to_string(descriptor_);
    if (::access(path_.c_str(), R_OK | W_OK) == 0) {
      unlinkOnClose_ = false;
      return 0;
    }
    ::close(descriptor_);
  }
  std::string pattern = folder + "/.isomesh-import-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  descriptor_ = ::mkstemp(name.data());
  if (descriptor_ < 0) return errno;
  path_ = name.data();
  unlinkOnClose_ = true;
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
  Units& units = run_->units;
  if (int status = OpenUnit(units, kScratchUnit, path_.c_str(), "old"); status != 0) return status;
  FreeFormRead statement;
  int status = readRealRecords(units, statement, kScratchUnit, values, count);
  if (status != 0) EndStatement(units);   // a failed read leaves its statement in progress
  int closeStatus = CloseUnit(units, kScratchUnit);
  return status != 0 ? status : closeStatus;
}

}  // namespace importer

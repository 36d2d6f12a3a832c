// The importer's outputs: each written whole under a temporary name in its folder, checked, and
// then renamed into place, so that a file of the final name is always complete and a failed
// write leaves the previous file as it was.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace importer {

// One output being written; what is left of its temporary file goes when it goes.
struct PendingOutput {
  std::string path;                      // the final name
  std::string temporaryPath;
  platform::File file = platform::kNoFile;
  PendingOutput() = default;
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;
  ~PendingOutput();
};

// Why a name cannot take an output: "" when it may (an existing regular file or link only with
// replace), else the reason. inputs are the files that must survive the import.
std::string CheckOutputName(const std::string& path, bool replace, const std::vector<std::string>& inputs);

// Whether two names reach the same file, or would once written: the same folder and name, or the
// same existing file.
bool SameFile(const std::string& left, const std::string& right);

// Creates the temporary file of output.path beside it. Returns "" or the reason.
std::string BeginOutput(PendingOutput& output);

// Writes text whole at the temporary file's start. Returns "" or the reason.
std::string WriteOutputText(PendingOutput& output, const std::string& text);

// Checks that the temporary file holds byteCount bytes and closes it. Returns "" or the reason.
std::string FinishOutput(PendingOutput& output, int64_t byteCount);

// Renames the finished temporary file to its final name; without replace an existing file of
// that name stays. Returns "" or the reason.
std::string CommitOutput(PendingOutput& output, bool replace);

// Closes and deletes whatever is left of the temporary file.
void AbandonOutput(PendingOutput& output);

}  // namespace importer

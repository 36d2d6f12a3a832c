// Output files through the platform seam: a temporary file created exclusively beside the
// final name, written, measured, closed with its status checked, and renamed in one step.
#include "output_files.h"

#include <filesystem>
#include <random>
#include <system_error>

#include "input_file.h"

namespace importer {

namespace fs = std::filesystem;

// The name as a folder and file name with the dots taken out, for comparing names.
static fs::path normalName(const std::string& path) {
  // Only the text of the name is worked on, so it need not exist and no link is followed:
  // "out/../a.bin" and "a.bin" come out equal.
  std::error_code ignored;
  fs::path absolute = fs::absolute(fs::path(path), ignored);
  return absolute.lexically_normal();
}

bool SameFile(const std::string& left, const std::string& right) {
  // Names are compared first because a file that does not exist yet has no identity to ask for.
  // Two different names, such as hard links to one file, then match by device and inode, and a
  // failed lookup counts as different.
  if (normalName(left) == normalName(right)) return true;
  platform::FileId a, b;
  return platform::FileIdOf(left.c_str(), a) == 0 && platform::FileIdOf(right.c_str(), b) == 0 &&
         a.device == b.device && a.inode == b.inode;
}

std::string CheckOutputName(const std::string& path, bool replace, const std::vector<std::string>& inputs) {
  std::error_code error;
  fs::file_status status = fs::symlink_status(path, error);
  // A missing name may also set error, so it is answered before error is looked at. Nothing exists
  // to identify here, so the inputs are compared by name alone.
  if (status.type() == fs::file_type::not_found) {
    for (const std::string& input : inputs)
      if (normalName(path) == normalName(input)) return path + ": is an input of the import and is never replaced";
    return "";
  }
  if (error) return path + ": cannot be looked at: " + error.default_error_condition().message();
  // A link is replaced by the new file; what it points at is left alone.
  if (status.type() != fs::file_type::regular && status.type() != fs::file_type::symlink)
    return path + ": is not a regular file (a folder, a device or a pipe is never replaced)";
  if (status.type() == fs::file_type::regular) {
    for (const std::string& input : inputs)
      if (SameFile(path, input)) return path + ": is an input of the import and is never replaced";
  }
  if (!replace) return path + ": exists already (--force replaces it)";
  return "";
}

// Tries up to 8 random names and leaves output.file open on the first that can be created. The
// temporary file shares the final name's folder, so CommitOutput only has to rename it.
std::string BeginOutput(PendingOutput& output) {
  fs::path final(output.path);
  fs::path folder = final.parent_path();
  std::random_device entropy;
  std::mt19937_64 pick((uint64_t(entropy()) << 32) ^ entropy());
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Sixteen hexadecimal digits and the closing zero.
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", (unsigned long long)pick());
    // For "a.bin" and a draw of 255 the name is ".a.bin.partial-00000000000000ff".
    std::string name(1, '.');
    name.append(final.filename().string()).append(".partial-").append(suffix);
    output.temporaryPath = (folder / name).string();
    std::error_code error;
    if (fs::symlink_status(output.temporaryPath, error).type() != fs::file_type::not_found) continue;
    platform::File retired = platform::kNoFile;
    platform::OpenFailure failure = platform::OpenFailure::None;
    int osError = platform::OpenReplacing(output.temporaryPath.c_str(), output.file, retired, failure);
    if (retired != platform::kNoFile) platform::CloseRemoved(retired);
    if (osError == 0) return "";
    output.file = platform::kNoFile;
    // Only a name in use is worth another draw; any other failure would meet the next name too.
    if (failure != platform::OpenFailure::InUse) {
      output.temporaryPath.clear();
      return output.path + ": cannot be created in its folder: " + SystemReason(osError);
    }
  }
  // With the path cleared, AbandonOutput cannot delete a file that this output did not create.
  output.temporaryPath.clear();
  return output.path + ": no temporary name in its folder could be had";
}

std::string WriteOutputText(PendingOutput& output, const std::string& text) {
  if (int osError = platform::WriteAt(output.file, 0, text.data(), text.size()); osError != 0)
    return output.path + ": cannot be written: " + SystemReason(osError);
  return "";
}

// The size is asked for while the file is still open, and the file is closed even when that fails.
// output.file is reset before any return so that AbandonOutput does not close it twice;
// temporaryPath stays, so a failed output is still deleted.
std::string FinishOutput(PendingOutput& output, int64_t byteCount) {
  int64_t written = -1;
  int sizeError = platform::FileSize(output.file, written);
  int closeError = platform::Close(output.file);
  output.file = platform::kNoFile;
  if (sizeError != 0) return output.path + ": cannot be written: " + SystemReason(sizeError);
  if (closeError != 0) return output.path + ": cannot be written: " + SystemReason(closeError);
  if (written != byteCount)
    return output.path + ": cannot be written: " + std::to_string(written) + " of " + std::to_string(byteCount) +
           " bytes reached the file";
  return "";
}

// Call this after FinishOutput has succeeded. A failed rename deletes the temporary file, so the
// output must be begun again.
std::string CommitOutput(PendingOutput& output, bool replace) {
  if (int osError = platform::RenameFile(output.temporaryPath.c_str(), output.path.c_str(), replace);
      osError != 0) {
    std::error_code error;
    bool exists = fs::symlink_status(output.path, error).type() != fs::file_type::not_found;
    AbandonOutput(output);
    if (!replace && exists) return output.path + ": exists already (--force replaces it)";
    return output.path + ": cannot be put in place: " + SystemReason(osError);
  }
  // The file now belongs to its final name, and the destructor has nothing left to remove.
  output.temporaryPath.clear();
  return "";
}

PendingOutput::~PendingOutput() { AbandonOutput(*this); }

// Resetting both fields makes a second call harmless, as when the destructor runs after a failed
// CommitOutput. Failures are dropped because the destructor has no way to report them.
void AbandonOutput(PendingOutput& output) {
  if (output.file != platform::kNoFile) (void)platform::Close(output.file);
  output.file = platform::kNoFile;
  if (!output.temporaryPath.empty()) (void)platform::RemoveFile(output.temporaryPath.c_str());
  output.temporaryPath.clear();
}

}  // namespace importer

// Outputs through std::filesystem and the C library's streams only, so the tools stay portable:
// the temporary name is random, checked free just before it is created, and lives beside the
// output so that the rename never crosses a file system.
#include "meshio/output_files.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

namespace meshio {

namespace fs = std::filesystem;

// The name that decides whether two outputs collide: the folder as the system resolves it (links
// to folders included) and the file name as given.
static fs::path resolvedName(const std::string& path) {
  fs::path name(path);
  std::error_code error;
  fs::path folder = name.has_parent_path() ? name.parent_path() : fs::path(".");
  fs::path resolved = fs::weakly_canonical(fs::absolute(folder, error), error);
  if (error) return fs::absolute(name, error).lexically_normal();
  return resolved / name.filename();
}

int CheckOutputs(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs,
                 std::string& failure) {
  std::vector<fs::path> resolved;
  for (const std::string& output : outputs) {
    std::error_code error;
    fs::file_status own = fs::symlink_status(output, error);
    if (fs::exists(own) && !fs::is_regular_file(own) && !fs::is_symlink(own)) {
      failure = output + ": is not a regular file (a folder, a device or a pipe): nothing written";
      return 1;
    }
    if (fs::exists(fs::status(output, error)))
      for (const std::string& input : inputs)
        if (fs::equivalent(output, input, error)) {
          failure = output + ": is the input " + input + ": nothing written";
          return 1;
        }
    fs::path name = resolvedName(output);
    for (size_t earlier = 0; earlier < resolved.size(); ++earlier)
      if (resolved[earlier] == name) {
        failure = output + ": two outputs would be written to this one file: nothing written";
        return 1;
      }
    resolved.push_back(name);
  }
  return 0;
}

// A name in path's folder that no file has yet: ".NAME.XXXXXXXXXXXXXXXX.part".
static int freeTemporaryName(const std::string& path, std::string& temporaryPath) {
  fs::path name(path);
  std::random_device entropy;
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint64_t tag = (uint64_t(entropy()) << 32) ^ uint64_t(entropy());
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016" PRIx64 ".part", tag);
    std::string hidden(".");
    hidden.append(name.filename().string()).append(suffix);
    fs::path candidate = name.parent_path() / hidden;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(candidate, error))) {
      temporaryPath = candidate.string();
      return 0;
    }
  }
  return 1;
}

int BeginOutput(const std::string& path, OutputWriter& writer, std::string& failure) {
  writer = OutputWriter{};
  writer.staged.path = path;
  std::error_code error;
  writer.staged.replaces = fs::exists(fs::symlink_status(path, error));
  if (freeTemporaryName(path, writer.staged.temporaryPath) != 0) {
    failure = path + ": no free temporary name in its folder";
    return 1;
  }
  writer.file = std::fopen(writer.staged.temporaryPath.c_str(), "wb");
  if (writer.file == nullptr) {
    failure = path + ": cannot be created: " + std::strerror(errno);
    writer.staged.temporaryPath.clear();
    return 1;
  }
  return 0;
}

// Ends a failed output: closed if still open, its temporary file removed.
static int failOutput(OutputWriter& writer, const std::string& reason, std::string& failure) {
  failure = writer.staged.path + ": " + reason;
  AbandonOutput(writer);
  return 1;
}

int WriteOutput(OutputWriter& writer, const void* bytes, size_t byteCount, std::string& failure) {
  errno = 0;
  if (std::fwrite(bytes, 1, byteCount, writer.file) != byteCount)
    return failOutput(writer, std::string("cannot be written: ") + std::strerror(errno != 0 ? errno : EIO),
                      failure);
  writer.byteCount += byteCount;
  return 0;
}

int FinishOutput(OutputWriter& writer, StagedOutput& staged, std::string& failure) {
  errno = 0;
  bool flushed = std::fflush(writer.file) == 0;
  int writeError = errno;
  // The close is checked too: a file system may report a full disk only there.
  bool closed = std::fclose(writer.file) == 0;
  writer.file = nullptr;
  if (flushed && !closed) writeError = errno;
  if (!flushed || !closed)
    return failOutput(writer, std::string("cannot be written: ") + std::strerror(writeError != 0 ? writeError : EIO),
                      failure);
  std::error_code error;
  uintmax_t size = fs::file_size(writer.staged.temporaryPath, error);
  if (error || size != writer.byteCount)
    return failOutput(writer,
                      "the file holds " + std::to_string(error ? 0 : size) + " of " +
                          std::to_string(writer.byteCount) + " bytes",
                      failure);
  staged = writer.staged;
  writer.staged.temporaryPath.clear();
  return 0;
}

void AbandonOutput(OutputWriter& writer) {
  if (writer.file != nullptr) std::fclose(writer.file);
  writer.file = nullptr;
  std::error_code error;
  if (!writer.staged.temporaryPath.empty()) fs::remove(writer.staged.temporaryPath, error);
  writer.staged.temporaryPath.clear();
}

int StageOutput(const std::string& path, const std::vector<BytePiece>& pieces, StagedOutput& staged,
                std::string& failure) {
  staged = StagedOutput{};
  OutputWriter writer;
  if (BeginOutput(path, writer, failure) != 0) return 1;
  for (const BytePiece& piece : pieces)
    if (WriteOutput(writer, piece.bytes, piece.byteCount, failure) != 0) return 1;
  return FinishOutput(writer, staged, failure);
}

int CommitOutputs(std::vector<StagedOutput>& staged, std::string& failure) {
  for (size_t s = 0; s < staged.size(); ++s) {
    std::error_code error;
    // A rename replaces a link itself, never the file it points to.
    fs::rename(staged[s].temporaryPath, staged[s].path, error);
    if (error) {
      failure = staged[s].path + ": cannot be put in place: " + error.default_error_condition().message();
      std::vector<StagedOutput> rest(staged.begin() + std::ptrdiff_t(s), staged.end());
      DiscardOutputs(rest);
      return 1;
    }
    staged[s].temporaryPath.clear();
  }
  return 0;
}

void DiscardOutputs(std::vector<StagedOutput>& staged) {
  for (StagedOutput& output : staged) {
    std::error_code error;
    if (!output.temporaryPath.empty()) fs::remove(output.temporaryPath, error);
    output.temporaryPath.clear();
  }
}

}  // namespace meshio

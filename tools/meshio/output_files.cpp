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

int StageOutput(const std::string& path, const std::vector<BytePiece>& pieces, StagedOutput& staged,
                std::string& failure) {
  staged = StagedOutput{};
  staged.path = path;
  std::error_code error;
  staged.replaces = fs::exists(fs::symlink_status(path, error));
  if (freeTemporaryName(path, staged.temporaryPath) != 0) {
    failure = path + ": no free temporary name in its folder";
    return 1;
  }
  std::FILE* file = std::fopen(staged.temporaryPath.c_str(), "wb");
  if (file == nullptr) {
    failure = path + ": cannot be created: " + std::strerror(errno);
    return 1;
  }
  errno = 0;
  size_t byteCount = 0;
  bool written = true;
  for (const BytePiece& piece : pieces) {
    written = written && std::fwrite(piece.bytes, 1, piece.byteCount, file) == piece.byteCount;
    byteCount += piece.byteCount;
  }
  written = written && std::fflush(file) == 0;
  int writeError = errno;
  // The close is checked too: a file system may report a full disk only there.
  bool closed = std::fclose(file) == 0;
  if (written && !closed) writeError = errno;
  uintmax_t size = written && closed ? fs::file_size(staged.temporaryPath, error) : 0;
  if (!written || !closed || error || size != byteCount) {
    if (written && closed)
      failure = path + ": the file holds " + std::to_string(size) + " of " + std::to_string(byteCount) + " bytes";
    else
      failure = path + ": cannot be written: " + std::strerror(writeError != 0 ? writeError : EIO);
    fs::remove(staged.temporaryPath, error);
    staged.temporaryPath.clear();
    return 1;
  }
  return 0;
}

int CommitOutputs(std::vector<StagedOutput>& staged, std::string& failure) {
  for (size_t s = 0; s < staged.size(); ++s) {
    std::error_code error;
    // A rename replaces a link itself, never the file it points to.
    fs::rename(staged[s].temporaryPath, staged[s].path, error);
    if (error) {
      failure = staged[s].path + ": cannot be put in place: " + error.message();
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

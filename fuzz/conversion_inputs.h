// What the conversion fuzz targets share: a fuzzed input split at 0x1F bytes into "matcon.dat"
// (empty: the shipped table), "Velmoran.txt", the field file and the console answer (missing:
// the field file's name), and the working directory a run reads them from. The directory is
// entered for each input and left after it, since the fuzzer reads its corpus by relative
// paths; it is emptied and removed when the process ends.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/fake_platform.h"

namespace conversion_inputs {

constexpr char kSeparator = 0x1F;
constexpr int kMaxLevelRecords = 8;   // keeps the written meshes small
constexpr int kMaxFieldRecords = 2000;

struct Inputs {
  const char* parts[4] = {};
  size_t lengths[4] = {};
  int partCount = 0;
};

struct Place {
  std::string shippedCaseTable;
  std::string messageFile;
  char workingPath[64] = "/tmp/isomesh-conversion-fuzz-XXXXXX";
  char previousPath[4096] = {};
};

inline Place& place() {
  static Place* shared = new Place;   // never destroyed: the exit handler still uses it
  return *shared;
}

inline std::string ReadWholeFile(const char* path) {
  std::string bytes;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return bytes;
  char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, got);
  std::fclose(file);
  return bytes;
}

inline void WriteFile(const char* name, const char* bytes, size_t byteCount) {
  int descriptor = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (descriptor < 0) std::abort();
  if (byteCount > 0 && write(descriptor, bytes, byteCount) != ssize_t(byteCount)) std::abort();
  close(descriptor);
}

// Removes every file that a run left in the working directory.
inline void EmptyWorkingDirectory() {
  DIR* directory = opendir(".");
  if (directory == nullptr) std::abort();
  while (dirent* entry = readdir(directory))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      (void)unlink(entry->d_name);
  closedir(directory);
}

inline void removeWorkingDirectory() {
  if (chdir(place().workingPath) != 0) return;
  EmptyWorkingDirectory();
  if (chdir("/") == 0) (void)rmdir(place().workingPath);
}

// Once per process: the shipped files, the working directory, the console messages sent nowhere,
// and a fake machine of allocatableBytes confined to the working directory.
inline void SetUpOnce(uint64_t allocatableBytes) {
  static bool done = false;
  if (done) return;
  done = true;
  Place& at = place();
  at.shippedCaseTable = ReadWholeFile(ISOMESH_SOURCE_DIR "/data/matcon.dat");
  at.messageFile = ReadWholeFile(ISOMESH_SOURCE_DIR "/data/isomesh.msg");
  if (at.shippedCaseTable.empty() || at.messageFile.empty()) std::abort();
  if (mkdtemp(at.workingPath) == nullptr) std::abort();
  std::atexit(removeWorkingDirectory);
  setenv("PATH", "", 1);   // the message file is looked for here only
  int nothing = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (nothing < 0 || dup2(nothing, 1) < 0) std::abort();   // the console messages go nowhere
  close(nothing);
  SetQuietMessageBoxes(true);
  SetAllocatableBytes(allocatableBytes);
  SetConfinedToCurrentDirectory(true);
}

inline int countRecords(const char* bytes, size_t byteCount) {
  int records = 0;
  for (size_t index = 0; index < byteCount; ++index) records += bytes[index] == '\n';
  return records;
}

// Splits the input; false when it has more records than a run here may take.
inline bool SplitInputs(const uint8_t* data, size_t size, Inputs& in) {
  in = Inputs{};
  const char* cursor = reinterpret_cast<const char*>(data);
  const char* end = cursor + size;
  while (in.partCount < 4) {
    const char* stop =
        in.partCount < 3
            ? static_cast<const char*>(std::memchr(cursor, kSeparator, size_t(end - cursor)))
            : nullptr;
    if (stop == nullptr) stop = end;
    in.parts[in.partCount] = cursor;
    in.lengths[in.partCount] = size_t(stop - cursor);
    ++in.partCount;
    if (stop == end) break;
    cursor = stop + 1;
  }
  return countRecords(in.parts[1], in.lengths[1]) <= kMaxLevelRecords &&
         countRecords(in.parts[2], in.lengths[2]) <= kMaxFieldRecords;
}

// The console answer becomes the standard input of the run.
inline void setStandardInput(const char* bytes, size_t byteCount) {
  int descriptor = memfd_create("answer", MFD_CLOEXEC);
  if (descriptor < 0) std::abort();
  if (byteCount > 0 && write(descriptor, bytes, byteCount) != ssize_t(byteCount)) std::abort();
  if (lseek(descriptor, 0, SEEK_SET) != 0 || dup2(descriptor, 0) < 0) std::abort();
  close(descriptor);
}

// An empty working directory with the run's files in it, its answer on the standard input.
inline void WriteRunFiles(const Inputs& in) {
  const Place& at = place();
  EmptyWorkingDirectory();
  if (in.lengths[0] == 0) WriteFile("matcon.dat", at.shippedCaseTable.data(), at.shippedCaseTable.size());
  else WriteFile("matcon.dat", in.parts[0], in.lengths[0]);
  WriteFile("Velmoran.txt", in.parts[1], in.lengths[1]);
  WriteFile("field.txt", in.parts[2], in.lengths[2]);
  WriteFile("isomesh.msg", at.messageFile.data(), at.messageFile.size());
  if (in.partCount == 4) setStandardInput(in.parts[3], in.lengths[3]);
  else setStandardInput("field.txt\r\n", 11);
}

// Into the working directory for one input, and back.
inline void EnterWorkingDirectory() {
  Place& at = place();
  if (getcwd(at.previousPath, sizeof at.previousPath) == nullptr || chdir(at.workingPath) != 0)
    std::abort();
}
inline void LeaveWorkingDirectory() {
  if (chdir(place().previousPath) != 0) std::abort();
}

}  // namespace conversion_inputs

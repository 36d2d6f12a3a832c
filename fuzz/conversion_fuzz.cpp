// The whole conversion on fuzzed inputs, in this process through the fake platform. The input
// is split at 0x1F bytes into "matcon.dat" (empty: the shipped table), "Velmoran.txt", the field
// file and the console answer (missing: the field file's name). Each run ends through the exit
// handler, which throws back here; the tables of a failed run are released after it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "conversion/run.h"
#include "support/fake_platform.h"

namespace {

constexpr char kSeparator = 0x1F;
constexpr uint64_t kAllocatableBytes = 1 << 20;   // a small machine: large N or NP fail at once
constexpr int kMaxLevelRecords = 8;                 // keeps the written meshes small
constexpr int kMaxFieldRecords = 2000;

std::string shippedCaseTable;
std::string messageFile;

std::string readWholeFile(const char* path) {
  std::string bytes;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return bytes;
  char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, got);
  std::fclose(file);
  return bytes;
}

void writeFile(const char* name, const char* bytes, size_t byteCount) {
  int descriptor = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (descriptor < 0) std::abort();
  if (byteCount > 0 && write(descriptor, bytes, byteCount) != ssize_t(byteCount)) std::abort();
  close(descriptor);
}

// Removes every file that a run left in the working directory.
void emptyWorkingDirectory() {
  DIR* directory = opendir(".");
  if (directory == nullptr) std::abort();
  while (dirent* entry = readdir(directory))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      (void)unlink(entry->d_name);
  closedir(directory);
}

// The run's directory: entered for each run and left after it, since the fuzzer reads its corpus
// by relative paths; emptied and removed when the process ends.
char workingPath[64] = "/tmp/isomesh-conversion-fuzz-XXXXXX";
char previousPath[4096];

void removeWorkingDirectory() {
  if (chdir(workingPath) != 0) return;
  emptyWorkingDirectory();
  if (chdir("/") == 0) (void)rmdir(workingPath);
}

void setUpOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  shippedCaseTable = readWholeFile(ISOMESH_SOURCE_DIR "/data/matcon.dat");
  messageFile = readWholeFile(ISOMESH_SOURCE_DIR "/data/isomesh.msg");
  if (shippedCaseTable.empty() || messageFile.empty()) std::abort();
  if (mkdtemp(workingPath) == nullptr) std::abort();
  std::atexit(removeWorkingDirectory);
  setenv("PATH", "", 1);   // the message file is looked for here only
  int nothing = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (nothing < 0 || dup2(nothing, 1) < 0) std::abort();   // the console messages go nowhere
  close(nothing);
  SetQuietMessageBoxes(true);
  SetAllocatableBytes(kAllocatableBytes);
  SetConfinedToCurrentDirectory(true);
}

int countRecords(const char* bytes, size_t byteCount) {
  int records = 0;
  for (size_t index = 0; index < byteCount; ++index) records += bytes[index] == '\n';
  return records;
}

// The console answer becomes the standard input of the run.
void setStandardInput(const char* bytes, size_t byteCount) {
  int descriptor = memfd_create("answer", MFD_CLOEXEC);
  if (descriptor < 0) std::abort();
  if (byteCount > 0 && write(descriptor, bytes, byteCount) != ssize_t(byteCount)) std::abort();
  if (lseek(descriptor, 0, SEEK_SET) != 0 || dup2(descriptor, 0) < 0) std::abort();
  close(descriptor);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUpOnce();
  const char* parts[4] = {};
  size_t lengths[4] = {};
  const char* cursor = reinterpret_cast<const char*>(data);
  const char* end = cursor + size;
  int partCount = 0;
  while (partCount < 4) {
    const char* stop = partCount < 3 ? static_cast<const char*>(std::memchr(cursor, kSeparator, size_t(end - cursor))) : nullptr;
    if (stop == nullptr) stop = end;
    parts[partCount] = cursor;
    lengths[partCount] = size_t(stop - cursor);
    ++partCount;
    if (stop == end) break;
    cursor = stop + 1;
  }
  if (countRecords(parts[1], lengths[1]) > kMaxLevelRecords) return -1;
  if (countRecords(parts[2], lengths[2]) > kMaxFieldRecords) return -1;

  if (getcwd(previousPath, sizeof previousPath) == nullptr || chdir(workingPath) != 0) std::abort();
  emptyWorkingDirectory();
  if (lengths[0] == 0) writeFile("matcon.dat", shippedCaseTable.data(), shippedCaseTable.size());
  else writeFile("matcon.dat", parts[0], lengths[0]);
  writeFile("Velmoran.txt", parts[1], lengths[1]);
  writeFile("field.txt", parts[2], lengths[2]);
  writeFile("isomesh.msg", messageFile.data(), messageFile.size());
  if (partCount == 4) setStandardInput(parts[3], lengths[3]);
  else setStandardInput("field.txt\r\n", 11);

  DisarmFaults();
  {
    // The whole conversion in this process: a failure comes back as a value, and the run's
    // object closes and releases whatever the failure left.
    std::unique_ptr<Run> run = std::make_unique<Run>();
    Failure failure;
    int status = ConvertFields(*run, failure);
    if (status == 0) status = CloseRemainingUnits(run->units, failure);
    if (status != 0) {
      if (failure.errorNumber != status) std::abort();
      char text[kDiagnosticBytes];
      (void)CloseFailedRun(run->units, run->messages, failure, text);
    }
  }
  if (chdir(previousPath) != 0) std::abort();
  return 0;
}

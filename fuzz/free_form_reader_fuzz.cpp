// Arbitrary bytes as a file read by free-form statements whose items the first bytes choose:
// integers, reals, names and statement boundaries. No input may crash the reader or read
// outside its buffers.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/fake_platform.h"
#include "textio/free_form_reader.h"
#include "textio/units.h"

namespace {

constexpr int32_t kUnit = 20;
constexpr size_t kMaxItems = 24;
constexpr int kMaxStatements = 4096;   // enough to reach the end of any input that is tried

enum Item { kInteger, kReal, kName, kBoundary };

// Every run happens in one private directory, entered for the run and left after it, since the
// fuzzer reads its corpus by relative paths.
struct WorkingDirectory {
  char path[64] = "/tmp/isomesh-reader-fuzz-XXXXXX";
  char previous[4096] = {};
  WorkingDirectory() {
    if (mkdtemp(path) == nullptr) std::abort();
  }
  ~WorkingDirectory() {
    (void)unlink((std::string(path) + "/input.txt").c_str());
    (void)rmdir(path);
  }
  void enter() {
    if (getcwd(previous, sizeof previous) == nullptr || chdir(path) != 0) std::abort();
  }
  void leave() {
    if (chdir(previous) != 0) std::abort();
  }
};
WorkingDirectory workingDirectory;

// The fuzzer's units, as one run holds them, kept to the end of the process.
struct FuzzRun {
  ConsoleState console;
  Units units;
  FuzzRun() { units.console = &console; }
};
Units& units = (new FuzzRun)->units;

// One statement after another, with the items the plan names, until one fails.
void readStatements(const unsigned char* plan, size_t itemCount) {
  FreeFormRead statement;
  if (begin(units, statement, kUnit) != 0) return;
  int statements = 1;
  for (;;) {
    for (size_t index = 0; index < itemCount; ++index) {
      int status = 0;
      switch (plan[index] % 4) {
        case kInteger: {
          int32_t value = 0;
          status = readInteger(statement, value);
          break;
        }
        case kReal: {
          float value = 0;
          status = readReal(statement, value);
          break;
        }
        case kName: {
          char name[kNameCharacters] = {};
          status = readName(statement, name);
          break;
        }
        case kBoundary:
          status = finish(statement);
          if (status == 0) status = begin(units, statement, kUnit);
          ++statements;
          break;
      }
      if (status != 0) return;
    }
    if (finish(statement) != 0 || ++statements > kMaxStatements) return;
    if (begin(units, statement, kUnit) != 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  DisarmFaults();
  workingDirectory.enter();
  size_t itemCount = data[0] % (kMaxItems + 1);
  if (itemCount + 1 > size) itemCount = size - 1;
  const unsigned char* plan = data + 1;
  const unsigned char* fileBytes = plan + itemCount;
  size_t fileSize = size - 1 - itemCount;

  std::FILE* file = std::fopen("input.txt", "wb");
  if (file == nullptr) std::abort();
  if (fileSize > 0 && std::fwrite(fileBytes, 1, fileSize, file) != fileSize) std::abort();
  std::fclose(file);

  if (OpenUnit(units, kUnit, "input.txt", OpenStatus::Old) != 0) std::abort();
  readStatements(plan, itemCount);
  // What the end of a run does: the statement in progress is abandoned, every unit closed.
  EndStatement(units);
  if (CloseAllUnits(units) != 0) std::abort();
  workingDirectory.leave();
  return 0;
}

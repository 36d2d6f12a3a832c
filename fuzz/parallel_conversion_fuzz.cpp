// The whole conversion on fuzzed inputs, once on one thread and once on three with pieces small
// enough that every parallel stage has many of them, through the fake platform: both must end
// alike. The input is split as for conversion_fuzz. A hash of the input picks one of four
// trials: no fault; an unreadable spot in the field file; a failed write at a call of one mesh
// file, the disk full from there on; a file-size limit that every mesh file reaches. Any
// difference in the status, the diagnostic, the files left or a file's bytes or write calls
// aborts; under a failed write or the limit, the other mesh files need only hold a prefix of
// their full content in whole records (or, under the limit, cut at exactly the limit).
#include <dirent.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conversion/run.h"
#include "conversion_inputs.h"
#include "support/fake_platform.h"

namespace {

using namespace conversion_inputs;

// Room for three threads' stacks and stages beside a small grid, so the plan keeps its threads.
constexpr uint64_t kAllocatableBytes = uint64_t(96) << 20;
constexpr int kThreads = 3;

// Every file in the working directory with its bytes.
std::map<std::string, std::string> directoryFiles() {
  std::map<std::string, std::string> files;
  DIR* directory = opendir(".");
  if (directory == nullptr) std::abort();
  while (dirent* entry = readdir(directory))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      files[entry->d_name] = ReadWholeFile(entry->d_name);
  closedir(directory);
  return files;
}

ParallelPlan planFor(int threadCount) {
  ParallelPlan plan;
  plan.threadCount = threadCount;
  plan.fieldBlockBytes = 61;
  plan.fieldOverlapBytes = 23;
  plan.minimumParallelValues = 1;
  plan.slabsPerThread = 3;
  plan.minimumParallelCells = 1;
  plan.triangleChunk = 7;
  plan.minimumParallelTriangles = 1;
  plan.stageBudgetBytes = uint64_t(1) << 16;
  plan.countTableBytes = uint64_t(1) << 16;
  return plan;
}

struct Outcome {
  int status = 0;
  Failure failure;
  std::string diagnostic;
  std::map<std::string, std::string> files;
  std::map<std::string, std::vector<std::pair<int64_t, size_t>>> calls;  // per file, in order
};

Outcome convert(const Inputs& in, int threadCount, const FaultPlan& fault) {
  WriteRunFiles(in);

  Outcome outcome;
  RecordWriteCalls(true);
  ArmFault(fault);
  {
    std::unique_ptr<Run> run = std::make_unique<Run>();
    run->plan = planFor(threadCount);
    outcome.status = ConvertFields(*run, outcome.failure);
    if (outcome.status == 0) outcome.status = CloseRemainingUnits(run->units, outcome.failure);
    if (outcome.status != 0) {
      if (outcome.failure.errorNumber != outcome.status) std::abort();
      char text[kDiagnosticBytes];
      const size_t length = CloseFailedRun(run->units, run->messages, outcome.failure, text);
      outcome.diagnostic.assign(text, length);
    }
  }
  DisarmFaults();
  for (const WriteCall& call : RecordedWriteCalls())
    outcome.calls[call.fileName].push_back({call.offset, call.byteCount});
  RecordWriteCalls(false);
  outcome.files = directoryFiles();
  return outcome;
}

bool isPrefix(const std::string& part, const std::string& whole) {
  return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

// Stops the fuzzer with what differs; the input is kept as the crash.
[[noreturn]] void differ(const char* what, const std::string& detail) {
  std::fprintf(stderr, "one thread and %d threads differ: %s %s\n", kThreads, what, detail.c_str());
  std::abort();
}

// The same end: status, diagnostic, files left. With faultedFile, that file holds what one thread
// leaves in it and every other mesh file a prefix of clean's (the run without the fault) in whole
// records, or of sizeLimit bytes when a file-size limit cut it; without, every file is the same,
// with the same write calls.
void compare(const Outcome& single, const Outcome& parallel, const Outcome& clean,
             const char* faultedFile, int64_t sizeLimit = -1) {
  if (single.status != parallel.status)
    differ("status", std::to_string(single.status) + " " + std::to_string(parallel.status));
  if (single.diagnostic != parallel.diagnostic)
    differ("diagnostic", single.diagnostic + " | " + parallel.diagnostic);
  if (single.failure.unitNumber != parallel.failure.unitNumber ||
      single.failure.recordNumber != parallel.failure.recordNumber ||
      single.failure.column != parallel.failure.column)
    differ("failure", "");
  for (const auto& [name, bytes] : single.files)
    if (parallel.files.count(name) == 0) differ("file missing", name);
  for (const auto& [name, bytes] : parallel.files) {
    if (single.files.count(name) == 0) differ("file one thread does not leave", name);
    const std::string& one = single.files.at(name);
    if (faultedFile == nullptr || name == faultedFile || single.status == 0) {
      if (bytes != one) differ("bytes", name);
      continue;
    }
    const bool mesh = clean.files.count(name) != 0 && clean.calls.count(name) != 0;
    if (!mesh) {
      if (bytes != one) differ("bytes", name);
      continue;
    }
    if (!isPrefix(bytes, clean.files.at(name))) differ("not a prefix", name);
    const bool cutAtLimit = sizeLimit >= 0 && bytes.size() == uint64_t(sizeLimit);
    if (bytes.size() >= 2 && bytes.compare(bytes.size() - 2, 2, "\r\n") != 0 && !cutAtLimit)
      differ("part record", name);
  }
  for (const auto& [name, calls] : single.calls) {
    const auto found = parallel.calls.find(name);
    const bool exact = faultedFile == nullptr || name == faultedFile || single.status == 0;
    if (found == parallel.calls.end()) {
      if (exact && !calls.empty()) differ("no write calls", name);
      continue;
    }
    if (exact && found->second != calls) differ("write calls", name);
  }
  // Another file got the first calls of a run without the fault, the last one perhaps shorter:
  // its buffer written out where the run ended. Under a file-size limit only the other files'
  // bytes are held to one thread's.
  if (faultedFile == nullptr || sizeLimit >= 0) return;
  for (const auto& [name, calls] : parallel.calls) {
    if (name == faultedFile || calls.empty()) continue;
    const auto full = clean.calls.find(name);
    if (full == clean.calls.end() || calls.size() > full->second.size() ||
        !std::equal(calls.begin(), calls.end() - 1, full->second.begin()) ||
        calls.back().first != full->second[calls.size() - 1].first ||
        calls.back().second > full->second[calls.size() - 1].second)
      differ("write calls", name);
  }
}

uint64_t hashOf(const uint8_t* data, size_t size) {
  uint64_t hash = 1469598103934665603u;
  for (size_t index = 0; index < size; ++index) hash = (hash ^ data[index]) * 1099511628211u;
  return hash;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUpOnce(kAllocatableBytes);
  Inputs in;
  if (!SplitInputs(data, size, in)) return -1;

  EnterWorkingDirectory();
  const uint64_t hash = hashOf(data, size);
  const Outcome clean = convert(in, 1, FaultPlan{});
  switch (hash % 4) {
    case 0:
      compare(clean, convert(in, kThreads, FaultPlan{}), clean, nullptr);
      break;
    case 1: {
      // A bad sector anywhere in the field file, or just past it.
      FaultPlan fault{.op = Op::Read,
                      .failOnCall = 0,
                      .osError = EIO,
                      .onlyFile = "field.txt",
                      .unreadableOffset = int64_t((hash / 3) % (in.lengths[2] + 1))};
      compare(convert(in, 1, fault), convert(in, kThreads, fault), clean, nullptr);
      break;
    }
    case 2: {
      // A failed write at one call of one mesh file, the disk full from there on.
      std::vector<std::string> written;
      for (const auto& [name, calls] : clean.calls)
        if (name != "STDOUT" && !calls.empty()) written.push_back(name);
      if (written.empty()) break;
      const std::string name = written[size_t((hash / 3) % written.size())];
      const size_t callCount = clean.calls.at(name).size();
      FaultPlan fault{.op = Op::Write,
                      .failOnCall = int(1 + (hash / 3 / written.size()) % callCount),
                      .osError = ENOSPC,
                      .persistent = true,
                      .onlyFile = name.c_str()};
      compare(convert(in, 1, fault), convert(in, kThreads, fault), clean, name.c_str());
      break;
    }
    default: {
      // A file-size limit below every mesh file's full size: each of them meets it, at the same
      // offset, so the failing one is the first to meet it in one thread's order.
      size_t smallest = SIZE_MAX;
      for (const auto& [name, calls] : clean.calls)
        if (name != "STDOUT" && !calls.empty() && clean.files.count(name) != 0)
          smallest = std::min(smallest, clean.files.at(name).size());
      if (smallest == SIZE_MAX || smallest == 0) break;
      const FaultPlan fault{.op = Op::Write,
                            .osError = EFBIG,
                            .fileSizeLimit = int64_t((hash / 4) % smallest)};
      const Outcome single = convert(in, 1, fault);
      const Outcome parallel = convert(in, kThreads, fault);
      const std::string failing = single.failure.unitKnown ? single.failure.fileName : "";
      compare(single, parallel, clean, failing.c_str(), fault.fileSizeLimit);
      break;
    }
  }
  LeaveWorkingDirectory();
  return 0;
}

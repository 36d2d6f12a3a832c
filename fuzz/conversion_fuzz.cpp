// The whole conversion on fuzzed inputs, in this process through the fake platform. The input
// is split at 0x1F bytes into "matcon.dat" (empty: the shipped table), "Velmoran.txt", the field
// file and the console answer (missing: the field file's name). Each run ends through the exit
// handler, which throws back here; the tables of a failed run are released after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "conversion/run.h"
#include "conversion_inputs.h"
#include "support/fake_platform.h"

namespace {

constexpr uint64_t kAllocatableBytes = 1 << 20;   // a small machine: large N or NP fail at once

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace conversion_inputs;
  SetUpOnce(kAllocatableBytes);
  Inputs in;
  if (!SplitInputs(data, size, in)) return -1;

  EnterWorkingDirectory();
  WriteRunFiles(in);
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
  LeaveWorkingDirectory();
  return 0;
}

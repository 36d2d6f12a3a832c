// A library the end-to-end tests preload into the real binary, built with the unit tests' failing
// allocations: the Nth nothrow allocation (ISOMESH_TEST_FAILING_ALLOCATION) fails as an exhausted
// heap would, and the file named by ISOMESH_TEST_ALLOCATION_MARK is created when it does, so a
// test knows the run reached it (the program ends without running any exit code of ours). It is
// test equipment, never part of the program.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "support/failing_allocations.h"

namespace {

void markFailure() {
  if (const char* mark = std::getenv("ISOMESH_TEST_ALLOCATION_MARK"); mark != nullptr) {
    const int descriptor = open(mark, O_CREAT | O_WRONLY, 0644);
    if (descriptor >= 0) close(descriptor);
  }
}

// Armed as the library is loaded, before the program's first allocation.
const bool armed = [] {
  const char* number = std::getenv("ISOMESH_TEST_FAILING_ALLOCATION");
  SetAllocationFailureHook(markFailure);
  ArmAllocationFault(number != nullptr ? std::atoi(number) : 0);
  return true;
}();

}  // namespace

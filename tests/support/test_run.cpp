// The tests' shared units, made at first use and kept to the end of the process.
#include "support/test_run.h"

namespace {

struct TestRun {
  ConsoleState console;
  Units units;
  MessageFile messages;
  TestRun() { units.console = &console; }
};

TestRun& testRun() {
  static TestRun* run = new TestRun;   // never destroyed: a test may end the process at any point
  return *run;
}

}  // namespace

Units& TestUnits() { return testRun().units; }
MessageFile& TestMessages() { return testRun().messages; }

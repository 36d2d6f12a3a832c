// A whole conversion of a small sphere, three levels, with the Nth call of each kind of operation
// failing, for every N until the run completes: the run must end with status 4 and the diagnostic
// of the failing call, the mesh files must hold a prefix of the fault-free run's bytes and the
// inputs must stay as they were. Then the same with every call from N on failing, and with the
// Nth allocation failing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "conversion/run.h"
#include "support/child_process.h"
#include "support/failing_allocations.h"
#include "support/fake_platform.h"
#include "support/sample_inputs.h"
#include "support/scratch_dir.h"
#include "textio/error_numbers.h"
#include "textio/units.h"

namespace {

const char* const kMeshNames[] = {"iso1.msh", "iso2.msh", "iso3.msh"};
const std::string kStale = "stale bytes of an earlier run\r\n";
constexpr int kOpCount = int(Op::Count);

struct Kind {
  const char* name;
  Op op;
  bool shortWrite;
  int errorNumber;   // 0: a failing call of this kind does not end the run
};

const Kind kKinds[] = {
    {"open", Op::Open, false, errors::kOpenFailed},
    {"delete", Op::Delete, false, 0},
    {"write", Op::Write, false, errors::kWriteFailed},
    {"short write", Op::Write, true, errors::kWriteFailed},
    {"truncate", Op::Truncate, false, errors::kCutFailed},
    {"close", Op::Close, false, errors::kCloseFailed},
    {"read", Op::Read, false, errors::kReadFailed},
};

// The child's end: after the diagnostic, the call counts and the failing call's target.
void reportAndExit(int exitStatus) {
  std::string report = "\n@@TARGETS=" + std::string(FailedCallTargets()) + "\n@@TARGET=" +
                       std::string(FailedCallTarget()) + "\n@@COUNTS=";
  for (int op = 0; op < kOpCount; ++op) report += std::to_string(CallCount(Op(op))) + ",";
  report += "\n@@ALLOCATION=" + std::string(AllocationFailed() ? "failed" : "none") + "\n";
  (void)!write(2, report.data(), report.size());
  _exit(exitStatus);
}

struct Outcome {
  RunResult result;
  std::string diagnostic;   // the text of the "ERROR" box
  std::string target;                 // the first failing call's
  std::vector<std::string> targets;   // every failing call's
  int counts[kOpCount] = {};
  bool allocationFailed = false;   // the armed allocation was reached
};

// One thread, or four with the work cut into small pieces, so that the parallel stages meet every
// fault too.
ParallelPlan planFor(int threadCount) {
  ParallelPlan plan;
  plan.threadCount = threadCount;
  if (threadCount == 1) return plan;
  plan.fieldBlockBytes = 500;
  plan.minimumParallelValues = 1;
  plan.slabsPerThread = 2;
  plan.minimumParallelCells = 1;
  plan.triangleChunk = 50;
  plan.minimumParallelTriangles = 1;
  return plan;
}

struct FaultMatrixTest : ::testing::TestWithParam<int> {
  const std::string caseTable = ReadWholeFile(ISOMESH_SOURCE_DIR "/data/matcon.dat");
  const std::string messages = ReadWholeFile(ISOMESH_MESSAGE_FILE);
  const std::string levelList = "3\r\n0.5 iso1.msh\r\n0.75 iso2.msh\r\n0.9 iso3.msh\r\n";
  const std::string field = SampleSphereField();
  std::map<std::string, std::string> reference;   // mesh bytes of the fault-free run

  // Runs the conversion in dir with the plan armed; mesh files of an earlier run stand there.
  Outcome run(const ScratchDir& dir, const FaultPlan& plan, int failingAllocation = 0) const {
    dir.write("matcon.dat", caseTable);
    dir.write("Velmoran.txt", levelList);
    dir.write("field.txt", field);
    dir.write("isomesh.msg", messages);
    for (const char* name : kMeshNames) dir.write(name, kStale);
    Outcome outcome;
    outcome.result = RunInChild(
        [&plan, failingAllocation, this] {
          alarm(60);   // a hang ends the child with a signal, which the checks catch
          SetQuietMessageBoxes(false);
          SetExitHandler(reportAndExit);
          ArmFault(plan);
          ArmAllocationFault(failingAllocation);
          RunConversionWith(planFor(GetParam()));
        },
        "field.txt\r\n");
    const std::string& error = outcome.result.standardError;
    size_t listAt = error.rfind("\n@@TARGETS=");
    size_t reportAt = error.rfind("\n@@TARGET=");
    if (listAt == std::string::npos || reportAt == std::string::npos) return outcome;
    std::string box = error.substr(0, listAt);
    const std::string list = error.substr(listAt + 11, error.find('\n', listAt + 11) - listAt - 11);
    for (size_t start = 0, bar; (bar = list.find('|', start)) != std::string::npos; start = bar + 1)
      outcome.targets.push_back(list.substr(start, bar - start));
    // A failure while the console is closed at the stop comes after the "PAUSE" box.
    if (size_t at = box.rfind("ERROR\n"); at != std::string::npos) outcome.diagnostic = box.substr(at + 6);
    size_t targetEnd = error.find('\n', reportAt + 10);
    outcome.target = error.substr(reportAt + 10, targetEnd - reportAt - 10);
    char* counts = const_cast<char*>(error.c_str()) + error.find("@@COUNTS=") + 9;
    for (int op = 0; op < kOpCount; ++op) {
      outcome.counts[op] = int(std::strtol(counts, &counts, 10));
      ++counts;   // the comma
    }
    outcome.allocationFailed = error.find("@@ALLOCATION=failed") != std::string::npos;
    return outcome;
  }

  void SetUp() override {
    ScratchDir dir;
    Outcome clean = run(dir, FaultPlan{});
    ASSERT_EQ(clean.result.exitStatus, 0) << clean.result.standardError;
    for (const char* name : kMeshNames) {
      reference[name] = dir.read(name);
      ASSERT_GT(reference[name].size(), 2 * kWriteBufferBytes) << name;   // several buffers each
    }
    for (int op = 0; op < kOpCount; ++op) cleanCounts[op] = clean.counts[op];
  }
  int cleanCounts[kOpCount] = {};

  // The unit a diagnostic names for a file of this run.
  static std::string unitOf(const std::string& fileName) {
    if (fileName == "matcon.dat" || fileName == "Velmoran.txt") return "10";
    if (fileName == "field.txt") return "50";
    if (fileName == "STDIN" || fileName == "STDOUT") return "*";
    for (int level = 0; level < 3; ++level)
      if (fileName == kMeshNames[level]) return std::to_string(level + 1);
    return "?";
  }

  std::string messageText(int shownNumber) const {
    std::string key(1, '\n');
    key += std::to_string(shownNumber);
    key += '\t';
    size_t at = messages.find(key);
    if (at == std::string::npos) return "?";
    size_t start = at + key.size();
    size_t end = messages.find_first_of("\r\n", start);
    return messages.substr(start, end - start);
  }

  // The shown number of any form of diagnostic, with or without the message file.
  static int shownNumberOf(const std::string& diagnostic) {
    size_t at = diagnostic.find("error # ");
    if (at != std::string::npos) return std::atoi(diagnostic.c_str() + at + 8);
    return -1;
  }

  // What survives: inputs unchanged; each mesh file untouched, gone, or a prefix of the
  // fault-free bytes, torn inside a record only where tornAllowed says so.
  void checkFiles(const ScratchDir& dir, const Outcome& outcome, bool tornAllowedAnywhere,
                  const std::string& trace) const {
    EXPECT_EQ(dir.read("matcon.dat"), caseTable) << trace;
    EXPECT_EQ(dir.read("Velmoran.txt"), levelList) << trace;
    EXPECT_EQ(dir.read("field.txt"), field) << trace;
    EXPECT_EQ(dir.read("isomesh.msg"), messages) << trace;
    const bool meshesOpened =
        outcome.result.standardOutput.find("inici dels calculs") != std::string::npos;
    bool laterUntouched = false;   // files are connected in level order
    for (const char* name : kMeshNames) {
      SCOPED_TRACE(name);
      std::string bytes = dir.read(name);
      if (laterUntouched || !meshesOpened) {
        EXPECT_EQ(bytes, kStale) << trace << ": a file not yet connected was touched";
        continue;
      }
      if (bytes == kStale) {
        laterUntouched = true;
        continue;
      }
      if (!dir.exists(name)) {   // deleted, then its open failed
        laterUntouched = true;
        continue;
      }
      const std::string& full = reference.at(name);
      ASSERT_LE(bytes.size(), full.size()) << trace;
      EXPECT_EQ(bytes, full.substr(0, bytes.size())) << trace;
      bool wholeRecords = bytes.empty() || bytes.compare(bytes.size() - 2, 2, "\r\n") == 0;
      if (!tornAllowedAnywhere && name != outcome.target) {
        EXPECT_TRUE(wholeRecords) << trace << ": a record torn in a file whose calls did not fail";
      }
    }
  }

  // The diagnostic names the failing call's error number and, when that number asks for them,
  // the file and unit it aimed at.
  // With calls failing on several threads at once, the failing call it names may be any of those
  // that failed (anyTarget).
  void checkDiagnostic(const Kind& kind, const Outcome& outcome, const std::string& trace,
                       bool anyTarget = false) const {
    const int shown = errors::ShownNumber(kind.errorNumber);
    std::string expected = messageText(shown);
    if ((kind.errorNumber & errors::kUnitDetailsBit) != 0) {
      std::string target = outcome.target;
      for (const std::string& other : outcome.targets)
        if (anyTarget && outcome.diagnostic.find(", FILE=" + other + ", UNIT=") != std::string::npos)
          target = other;
      expected += ", FILE=" + target + ", UNIT=" + unitOf(target);
    }
    ASSERT_EQ(outcome.diagnostic.substr(0, expected.size()), expected) << trace << "\n" << outcome.result.standardError << "\n"
                                                                      << outcome.diagnostic;
    char next = outcome.diagnostic.size() > expected.size() ? outcome.diagnostic[expected.size()] : 0;
    EXPECT_TRUE(next == '.' || next == ' ') << trace << "\n" << outcome.diagnostic;
  }
};

TEST_P(FaultMatrixTest, EveryNthCallFailsOnceAndTheRunEndsWithItsDiagnostic) {
  for (const Kind& kind : kKinds) {
    int steps = 0;
    for (int call = 1;; ++call) {
      std::string trace = std::string(kind.name) + " call " + std::to_string(call);
      ScratchDir dir;
      Outcome outcome = run(dir, {kind.op, call, EIO, kind.shortWrite, false});
      ++steps;
      const bool reached = call <= cleanCounts[int(kind.op)];
      // On several threads the blocks read ahead of the statements: a read of theirs that fails
      // ends the blocks there, and the statements read those bytes again, or never need them.
      const bool readAhead = kind.op == Op::Read && GetParam() > 1 && outcome.result.exitStatus == 0;
      if (!reached || kind.errorNumber == 0 || readAhead) {
        // Not reached, or survived by rule (a failed delete): the run is the fault-free one.
        ASSERT_EQ(outcome.result.exitStatus, 0) << trace << "\n" << outcome.result.standardError;
        for (const char* name : kMeshNames) EXPECT_EQ(dir.read(name), reference.at(name)) << trace;
        checkFiles(dir, outcome, false, trace);
        if (!reached) break;
        continue;
      }
      ASSERT_EQ(outcome.result.exitStatus, 4) << trace << "\n" << outcome.result.standardError;
      checkDiagnostic(kind, outcome, trace);
      checkFiles(dir, outcome, false, trace);
    }
    EXPECT_EQ(steps, cleanCounts[int(kind.op)] + 1) << kind.name;
    std::printf("[ fault    ] %-11s once: %d calls failed in turn, the run completed at call %d\n",
                kind.name, steps - 1, steps);
  }
}

TEST_P(FaultMatrixTest, EveryCallFromTheNthOnFailsAndTheRunStillEnds) {
  for (const Kind& kind : kKinds) {
    const int callCount = cleanCounts[int(kind.op)];
    for (int call = 1; call <= callCount + 1; ++call) {
      std::string trace = std::string(kind.name) + " from call " + std::to_string(call);
      ScratchDir dir;
      Outcome outcome = run(dir, {kind.op, call, EIO, kind.shortWrite, true});
      const bool readAhead = kind.op == Op::Read && GetParam() > 1 && outcome.result.exitStatus == 0;
      if (call > callCount || kind.errorNumber == 0 || readAhead) {
        ASSERT_EQ(outcome.result.exitStatus, 0) << trace << "\n" << outcome.result.standardError;
        for (const char* name : kMeshNames) EXPECT_EQ(dir.read(name), reference.at(name)) << trace;
        continue;
      }
      ASSERT_EQ(outcome.result.exitStatus, 4) << trace << "\n" << outcome.result.standardError;
      // The message file may itself be out of reach now; its number is shown either way.
      int shown = shownNumberOf(outcome.diagnostic);
      if (shown >= 0) {
        EXPECT_EQ(shown, errors::ShownNumber(kind.errorNumber)) << trace;
      } else {
        checkDiagnostic(kind, outcome, trace, GetParam() > 1);
      }
      checkFiles(dir, outcome, true, trace);
    }
    std::printf("[ fault    ] %-11s from N on: %d starting calls\n", kind.name, callCount);
  }
}

// An allocation that fails is survived (status 0, and then only with the fault-free bytes) or
// ends the run with the memory diagnostic, every mesh file holding whole records of its fault-free
// bytes: never a run that goes on over what it had written.
TEST_P(FaultMatrixTest, EveryNthAllocationFailsOnceAndTheRunEndsRightOrWithTheMemoryDiagnostic) {
  const std::string memoryTexts[] = {messageText(errors::ShownNumber(errors::kNoMemory)),
                                     messageText(errors::ShownNumber(errors::kNoUnitMemory))};
  int survived = 0;
  int allocation = 1;
  for (;; ++allocation) {
    const std::string trace = "allocation " + std::to_string(allocation);
    ScratchDir dir;
    Outcome outcome = run(dir, FaultPlan{}, allocation);
    if (!outcome.allocationFailed) {
      ASSERT_EQ(outcome.result.exitStatus, 0) << trace << "\n" << outcome.result.standardError;
      break;
    }
    if (outcome.result.exitStatus == 0) {
      ++survived;
      for (const char* name : kMeshNames) EXPECT_EQ(dir.read(name), reference.at(name)) << trace;
    } else {
      ASSERT_EQ(outcome.result.exitStatus, 4) << trace << "\n" << outcome.result.standardError;
      const bool memoryDiagnostic =
          outcome.diagnostic.compare(0, memoryTexts[0].size(), memoryTexts[0]) == 0 ||
          outcome.diagnostic.compare(0, memoryTexts[1].size(), memoryTexts[1]) == 0;
      EXPECT_TRUE(memoryDiagnostic) << trace << "\n" << outcome.diagnostic;
    }
    checkFiles(dir, outcome, false, trace);
  }
  ASSERT_GT(allocation, 5);   // the run allocates, or the test shows nothing
  std::printf("[ fault    ] allocation once: %d allocations failed in turn, %d survived\n",
              allocation - 1, survived);
}

INSTANTIATE_TEST_SUITE_P(Threads, FaultMatrixTest, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "Threads";
                         });

}  // namespace

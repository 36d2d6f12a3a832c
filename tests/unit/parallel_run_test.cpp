// Whole conversions on several threads against one thread, in this process: every byte of every
// mesh file and of the console, each file's write calls in their order, and what a failure at any
// write call of any file leaves behind. The plans cut the work into tiny pieces so that small inputs reach every path:
// blocks that end inside records, slabs of one layer, a window that holds one slab, chunks of a few
// triangles.
#include "../../tools/field/field_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conversion/run.h"
#include "support/console_redirect.h"
#include "support/fake_platform.h"
#include "support/scratch_dir.h"
#include "textio/error_numbers.h"

namespace {

struct StringEmit {
  std::string bytes;
  bool operator()(const char* block, size_t count) {
    bytes.append(block, count);
    return true;
  }
};

std::string generatedField(fieldgen::FieldShape shape, int32_t n) {
  fieldgen::FieldRequest request;
  request.shape = shape;
  request.pointsPerAxis = n;
  StringEmit emit;
  EXPECT_TRUE(fieldgen::WriteFieldFile(request, fieldgen::kMinBlockBytes, emit));
  return emit.bytes;
}

// Pieces small enough that every stage has many of them; windowBytes bounds what is rendered ahead
// (a slab larger than the window is swept by the writer itself).
ParallelPlan tinyPlan(int threadCount, uint64_t windowBytes = 1 << 20) {
  ParallelPlan plan;
  plan.threadCount = threadCount;
  plan.fieldBlockBytes = 61;
  plan.fieldOverlapBytes = 23;
  plan.minimumParallelValues = 1;
  plan.slabsPerThread = 3;
  plan.minimumParallelCells = 1;
  plan.triangleChunk = 7;
  plan.minimumParallelTriangles = 1;
  plan.stageBudgetBytes = windowBytes;
  return plan;
}

// What a conversion leaves: its status and failure, the console, each mesh file, its writes.
struct Outcome {
  int status = -1;
  Failure failure;
  std::string console;
  std::map<std::string, std::string> meshes;
  std::vector<WriteCall> writes;
  int writeCallCount = 0;   // the console's included
  std::string failedTargets;   // the files a failing call aimed at, each followed by '|'
};

struct ParallelRunTest : ::testing::Test {
  ScratchDir dir;
  std::vector<std::string> meshNames;

  void write(const std::string& field, const std::string& levelList,
             const std::vector<std::string>& names) {
    dir.write("matcon.dat", ReadWholeFile(ISOMESH_SOURCE_DIR "/data/matcon.dat"));
    dir.write("isomesh.msg", ReadWholeFile(ISOMESH_SOURCE_DIR "/data/isomesh.msg"));
    dir.write("Velmoran.txt", levelList);
    dir.write("field.txt", field);
    meshNames = names;
  }

  Outcome convert(const ParallelPlan& plan, const FaultPlan& fault = FaultPlan{}) {
    for (const std::string& name : meshNames) dir.write(name, "stale\r\n");
    Outcome outcome;
    {
      ConsoleRedirect console("field.txt\r\n");
      auto run = std::make_unique<::Run>();
      run->plan = plan;
      RecordWriteCalls(true);
      ArmFault(fault);
      outcome.status = ConvertFields(*run, outcome.failure);
      if (outcome.status == 0) outcome.status = CloseRemainingUnits(run->units, outcome.failure);
      if (outcome.status != 0) {
        char text[kDiagnosticBytes];
        (void)CloseFailedRun(run->units, run->messages, outcome.failure, text);
      }
      outcome.writeCallCount = CallCount(Op::Write);
      outcome.failedTargets = FailedCallTargets();
      DisarmFaults();
      outcome.writes = RecordedWriteCalls();
      RecordWriteCalls(false);
      outcome.console = console.output();
    }
    for (const std::string& name : meshNames) outcome.meshes[name] = dir.read(name);
    return outcome;
  }

  // The same status, diagnostic and console.
  static void expectSameEnd(const Outcome& single, const Outcome& parallel, const std::string& trace) {
    EXPECT_EQ(parallel.status, single.status) << trace;
    EXPECT_EQ(parallel.failure.errorNumber, single.failure.errorNumber) << trace;
    EXPECT_EQ(parallel.failure.unitNumber, single.failure.unitNumber) << trace;
    EXPECT_EQ(parallel.failure.recordNumber, single.failure.recordNumber) << trace;
    EXPECT_EQ(parallel.failure.column, single.failure.column) << trace;
    EXPECT_EQ(parallel.console, single.console) << trace;
  }

  static void expectSame(const Outcome& single, const Outcome& parallel, const std::string& trace) {
    expectSameEnd(single, parallel, trace);
    for (const auto& [name, bytes] : single.meshes)
      EXPECT_TRUE(parallel.meshes.at(name) == bytes) << trace << ": " << name << " differs";
    // Each file's calls, in their order; the order of the calls across files is free.
    const auto single_ = callsByFile(single.writes);
    const auto parallel_ = callsByFile(parallel.writes);
    ASSERT_EQ(parallel_.size(), single_.size()) << trace;
    for (const auto& [name, expected] : single_) {
      ASSERT_EQ(parallel_.count(name), 1u) << trace << ": no write to " << name;
      const std::vector<WriteCall>& got = parallel_.at(name);
      ASSERT_EQ(got.size(), expected.size()) << trace << ": writes to " << name;
      for (size_t index = 0; index < expected.size(); ++index)
        ASSERT_TRUE(got[index].offset == expected[index].offset &&
                    got[index].byteCount == expected[index].byteCount)
            << trace << ": write " << index << " of " << name << " is " << got[index].offset << " "
            << got[index].byteCount << ", one thread writes " << expected[index].offset << " "
            << expected[index].byteCount;
    }
  }

  static std::map<std::string, std::vector<WriteCall>> callsByFile(const std::vector<WriteCall>& calls) {
    std::map<std::string, std::vector<WriteCall>> byFile;
    for (const WriteCall& call : calls) byFile[call.fileName].push_back(call);
    return byFile;
  }
};

TEST_F(ParallelRunTest, EveryShapeGivesTheSameBytesAndWriteCallsOnAnyThreadCount) {
  struct Case {
    fieldgen::FieldShape shape;
    int32_t n;
    int32_t levelCount;
  };
  const Case cases[] = {{fieldgen::FieldShape::Sphere, 23, 3},
                        {fieldgen::FieldShape::Gyroid, 19, 2},
                        {fieldgen::FieldShape::Noise, 9, 4}};
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (int32_t level = 1; level <= c.levelCount; ++level)
      names.push_back(std::string(fieldgen::ShapeName(c.shape)) + "-" + std::to_string(level) + ".msh");
    write(generatedField(c.shape, c.n), fieldgen::LevelListText(c.shape, c.levelCount), names);
    const Outcome single = convert(tinyPlan(1));
    ASSERT_EQ(single.status, 0) << single.failure.errorNumber;
    ASSERT_GT(single.writes.size(), 4u);   // several buffers, or the test shows little
    for (int threads : {2, 3, 8}) {
      const std::string trace =
          std::string(fieldgen::ShapeName(c.shape)) + " on " + std::to_string(threads) + " threads";
      expectSame(single, convert(tinyPlan(threads)), trace);
      expectSame(single, convert(tinyPlan(threads, 3000)), trace + ", a window of one slab");
    }
    // The machine's own plan, with its real piece sizes, on these small inputs.
    ParallelPlan machine = MachinePlan();
    machine.threadCount = 4;
    expectSame(single, convert(machine), "machine plan");
  }
}

TEST_F(ParallelRunTest, FieldFilesTheBlocksCannotTakeAreReadAsOneThreadReadsThem) {
  const std::string header = "64\r\n0.5 0.5 1.5\r\n0.5\r\nvalues\r\n";
  std::string plain;
  for (int point = 0; point < 64; ++point) plain += std::to_string(point % 7) + ".25\r\n";
  struct Case {
    const char* what;
    std::string field;
  };
  const Case cases[] = {
      {"plain", header + plain},
      {"blank lines between values", header + "1\r\n\r\n\r\n" + plain},
      {"comments after values", header + "3 first, and more\r\n" + plain},
      {"a CR after a CR", header + "2\r\r" + plain},
      {"a repeat count", header + "2*4.5\r\n" + plain},
      {"a null", header + ",\r\n" + plain},
      {"a record longer than the overlap", header + "5" + std::string(200, ' ') + "x\r\n" + plain},
      {"an end mark inside", header + plain.substr(0, 90) + "\x1A" + plain.substr(90)},
      {"LF line ends", header + "1\n2\n3\n" + plain},
      {"a malformed value", header + plain.substr(0, 100) + "1.2.3\r\n" + plain},
      {"too few values", header + plain.substr(0, 150)},
      {"no line end after the last", header + plain.substr(0, plain.size() - 2)},
      {"values after the last point", header + plain + "junk 1.2.3\r\n"},
  };
  for (const Case& c : cases) {
    write(c.field, "2\r\n2.5 a.msh\r\n4.5 b.msh\r\n", {"a.msh", "b.msh"});
    const Outcome single = convert(tinyPlan(1));
    for (int threads : {2, 5}) expectSame(single, convert(tinyPlan(threads)), c.what);
    if (single.status != 0 && single.failure.unitNumber == 50) {
      // A fault in the field leaves every mesh file as it was.
      for (const auto& [name, bytes] : convert(tinyPlan(5)).meshes)
        EXPECT_EQ(bytes, "stale\r\n") << c.what << ": " << name;
    }
  }
}

TEST_F(ParallelRunTest, AnUnreadableSpotInTheFieldEndsTheRunAsOneThreadEndsIt) {
  // Blank lines after the first values and among the later ones make the statements read a
  // stretch and hand back to the blocks, more than once.
  std::string field = generatedField(fieldgen::FieldShape::Sphere, 23);
  size_t firstValue = field.find("\r\n", field.find("\r\n", field.find("\r\n", field.find("\r\n") + 2) + 2) + 2) + 2;
  field.insert(field.find("\r\n", firstValue + 600) + 2, "\r\n");
  field.insert(field.find("\r\n", firstValue + 40000) + 2, "\r\n\r\n");
  field += "lines after the last value that a run never reads\r\n";
  field += std::string(30000, 'x') + "\r\n";
  // The record after the spacing, which a run skips whole, is lengthened so that the last
  // value's record ends 5 bytes before one of one thread's 8 KiB loads: every block holding it
  // reads its overlap on into the next load, which one thread never reads.
  size_t lastEnd = 0;
  for (int record = 0; record < 4 + 23 * 23 * 23 + 3; ++record) lastEnd = field.find('\r', lastEnd) + 1;
  const size_t padding = (8192 - 4 - lastEnd % 8192) % 8192;
  const size_t afterSpacing = field.find("\r\n", field.find("\r\n", field.find("\r\n") + 2) + 2) + 2;
  field.insert(field.find('\r', afterSpacing), padding, ' ');
  firstValue += padding;
  const int64_t unreadLoad = int64_t(lastEnd + padding + 4);
  ASSERT_EQ(unreadLoad % 8192, 0);
  write(field, "2\r\n0.5 a.msh\r\n0.7 b.msh\r\n", {"a.msh", "b.msh"});
  const Outcome clean = convert(tinyPlan(1));
  ASSERT_EQ(clean.status, 0);
  // Spots in the header, among the values at and beside the blank lines, after the last value in
  // its load and in the loads after it.
  const int64_t size = int64_t(field.size());
  for (int64_t spot : {int64_t(3), int64_t(firstValue + 5), int64_t(firstValue + 601), int64_t(firstValue + 8191),
                       int64_t(firstValue + 40003), size / 2, unreadLoad - 2, unreadLoad, unreadLoad + 30,
                       size - 20000, size - 3}) {
    const std::string trace = "unreadable at " + std::to_string(spot);
    FaultPlan fault{.op = Op::Read, .failOnCall = 0, .osError = EIO, .onlyFile = "field.txt",
                    .unreadableOffset = spot};
    const Outcome single = convert(tinyPlan(1), fault);
    for (int threads : {2, 5}) {
      const Outcome parallel = convert(tinyPlan(threads), fault);
      expectSameEnd(single, parallel, trace + " on " + std::to_string(threads) + " threads");
      for (const auto& [name, bytes] : single.meshes)
        EXPECT_TRUE(parallel.meshes.at(name) == bytes) << trace << ": " << name;
      // A spot that one thread never reads, after the load that holds the last value, is never
      // read on any thread count.
      if (single.failedTargets.empty()) {
        EXPECT_EQ(parallel.failedTargets, "") << trace << " on " << threads << " threads";
      }
    }
  }
}

TEST_F(ParallelRunTest, AFailedWriteAtAnyCallOfAnyFileEndsTheRunAsOneThreadEndsIt) {
  const std::vector<std::string> names = {"gyroid-1.msh", "gyroid-2.msh", "gyroid-3.msh"};
  write(generatedField(fieldgen::FieldShape::Gyroid, 13),
        fieldgen::LevelListText(fieldgen::FieldShape::Gyroid, 3), names);
  const Outcome clean = convert(tinyPlan(1));
  ASSERT_EQ(clean.status, 0);
  std::vector<std::string> targets = names;
  targets.push_back("STDOUT");
  for (const std::string& target : targets) {
    // Every call of the file fails in turn: its count comes from a run that fails none of them.
    FaultPlan counting{.op = Op::Write, .failOnCall = 0, .onlyFile = target.c_str()};
    const int callCount = convert(tinyPlan(1), counting).writeCallCount;
    ASSERT_GT(callCount, target == "STDOUT" ? 2 : 10) << target;
    for (int call = 1; call <= callCount; ++call) {
      // Every other failing call writes half its bytes first, as a full disk does.
      const bool shortWrite = call % 2 == 0;
      FaultPlan fault{.op = Op::Write, .failOnCall = call, .osError = ENOSPC,
                      .shortWrite = shortWrite, .onlyFile = target.c_str()};
      const std::string trace =
          target + " write call " + std::to_string(call) + (shortWrite ? " cut short" : "");
      const Outcome single = convert(tinyPlan(1), fault);
      ASSERT_EQ(single.status, errors::kWriteFailed) << trace;
      const Outcome parallel = convert(tinyPlan(4), fault);
      // The same diagnostic, and the failing file as one thread leaves it; every other mesh file
      // holds whole records of its full content.
      expectSameEnd(single, parallel, trace);
      for (const std::string& name : names) {
        const std::string& bytes = parallel.meshes.at(name);
        // The failing file, and a file the run had not reached, as one thread leaves them.
        if (name == target || single.meshes.at(name) == "stale\r\n") {
          EXPECT_TRUE(bytes == single.meshes.at(name)) << trace << ": " << name << " differs";
          continue;
        }
        const std::string& full = clean.meshes.at(name);
        ASSERT_LE(bytes.size(), full.size()) << trace << ": " << name;
        EXPECT_TRUE(full.compare(0, bytes.size(), bytes) == 0) << trace << ": " << name;
        EXPECT_TRUE(bytes.size() >= 2 && bytes.compare(bytes.size() - 2, 2, "\r\n") == 0)
            << trace << ": " << name << " ends inside a record";
      }
    }
  }
}

// Under a file-size limit every file fails at the same offset, so which file fails first is
// the order of one thread's records alone: cell after cell, in each cell the levels in order,
// then the files' endings level after level.
TEST_F(ParallelRunTest, UnderAFileSizeLimitEveryThreadCountEndsAsOneThread) {
  const std::vector<std::string> names = {"sphere-1.msh", "sphere-2.msh", "sphere-3.msh"};
  write(generatedField(fieldgen::FieldShape::Sphere, 15),
        fieldgen::LevelListText(fieldgen::FieldShape::Sphere, 3), names);
  const Outcome clean = convert(tinyPlan(1));
  ASSERT_EQ(clean.status, 0);
  size_t largest = 0;
  for (const std::string& name : names)
    largest = std::max(largest, clean.meshes.at(name).size());
  for (int64_t limit = 1; limit < int64_t(largest); limit += int64_t(largest) / 37 + 1) {
    const FaultPlan fault{.op = Op::Write, .osError = EFBIG, .fileSizeLimit = limit};
    const std::string trace = "limit " + std::to_string(limit);
    const Outcome single = convert(tinyPlan(1), fault);
    ASSERT_EQ(single.status, errors::kWriteFailed) << trace;
    ASSERT_TRUE(single.failure.unitNumber >= 1 && single.failure.unitNumber <= 3) << trace;
    const std::string failing = names[size_t(single.failure.unitNumber - 1)];
    for (int threadCount : {2, 4}) {
      const Outcome parallel = convert(tinyPlan(threadCount), fault);
      const std::string threads = trace + " on " + std::to_string(threadCount) + " threads";
      expectSameEnd(single, parallel, threads);
      EXPECT_TRUE(parallel.meshes.at(failing) == single.meshes.at(failing)) << threads;
      for (const std::string& name : names) {
        const std::string& bytes = parallel.meshes.at(name);
        const std::string& full = clean.meshes.at(name);
        ASSERT_LE(bytes.size(), full.size()) << threads << ": " << name;
        EXPECT_TRUE(full.compare(0, bytes.size(), bytes) == 0) << threads << ": " << name;
      }
    }
  }
}

}  // namespace

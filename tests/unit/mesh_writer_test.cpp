// The mesh files: their whole bytes for small meshes, the numbering past six digits, replacing
// existing files, the names that must not be opened, and thousands of files open at once.
#include "conversion/mesh_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <sys/resource.h>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "support/fake_platform.h"
#include "support/scratch_dir.h"
#include "textio/error_numbers.h"
#include "textio/units.h"
#include "support/test_run.h"

// The units these tests drive, as one run holds them.
static Units& units = TestUnits();

namespace {

const std::string kOpening =
    "MESH    dimension = 3 ElemType Triangular Nnode = 3\r\nCoordinates\r\n";
const std::string kEndCoordinates = "end coordinates\r\n\r\nElements\r\n";
const std::string kEndElements = "end elements\r\n";

struct NameField {
  char bytes[kNameCharacters];
};

// A level's 15-character name field, blank-padded.
NameField nameField(const std::string& name) {
  NameField field;
  std::memset(field.bytes, ' ', sizeof field.bytes);
  std::memcpy(field.bytes, name.data(), name.size());
  return field;
}

std::string padded(const std::string& text, size_t width) {
  return std::string(width - text.size(), ' ') + text;
}

class MeshWriterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    DisarmFaults();
    (void)CloseAllUnits(units);
  }
  ScratchDir dir;
};

}  // namespace

TEST_F(MeshWriterTest, SmallMeshesHoldExactlyTheirRecords) {
  struct Case {
    int vertexCount;
    std::string elements;
  };
  const std::string vertices[] = {"     1       0.50       0.00      -1.00\r\n",
                                  "     2       1.50       1.00      -2.00\r\n",
                                  "     3       2.50       2.00      -3.00\r\n",
                                  "     4       3.50       3.00      -4.00\r\n"};
  const Case cases[] = {{0, ""},
                        {1, ""},
                        {3, "      1      1      2      3\r\n"},
                        {4, "      1      1      2      3\r\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vertexCount);
    ASSERT_EQ(OpenMeshFile(units, 1, nameField("level.msh").bytes), 0);
    std::string expected = kOpening;
    for (int vertex = 1; vertex <= c.vertexCount; ++vertex) {
      float x = float(vertex) - 0.5f;
      ASSERT_EQ(AppendVertex(units, 1, vertex, x, float(vertex - 1), -float(vertex)), 0);
      expected += vertices[vertex - 1];
    }
    ASSERT_EQ(FinishMeshFile(units, 1, c.vertexCount, ParallelPlan{}), 0);
    EXPECT_FALSE(UnitConnected(units, 1));
    EXPECT_EQ(dir.read("level.msh"), expected + kEndCoordinates + c.elements + kEndElements);
  }
}

TEST_F(MeshWriterTest, NumbersPastSixDigitsShowAsteriskedAndKeepWidths) {
  ASSERT_EQ(OpenMeshFile(units, 1, nameField("big.msh").bytes), 0);
  ASSERT_EQ(AppendVertex(units, 1, 999999, 1.0f, 2.0f, 3.0f), 0);
  ASSERT_EQ(AppendVertex(units, 1, 1000000, 1.0f, 2.0f, 3.0f), 0);
  ASSERT_EQ(FinishMeshFile(units, 1, 3000002, ParallelPlan{}), 0);   // a million triangles; two vertices left over
  std::string file = dir.read("big.msh");
  const std::string vertexRecords =
      "999999       1.00       2.00       3.00\r\n"
      "******       1.00       2.00       3.00\r\n";
  EXPECT_EQ(file.substr(0, kOpening.size() + vertexRecords.size()), kOpening + vertexRecords);
  EXPECT_NE(file.find("\n 333333 999997 999998 999999\r\n 333334 ****** ****** ******\r\n"),
            std::string::npos);
  const std::string tail = " 999999 ****** ****** ******\r\n"
                           " ****** ****** ****** ******\r\n" + kEndElements;
  EXPECT_EQ(file.substr(file.size() - tail.size()), tail);
  size_t elementsStart = kOpening.size() + vertexRecords.size() + kEndCoordinates.size();
  EXPECT_EQ(file.size(), elementsStart + 1000000 * 30 + kEndElements.size());
}

TEST_F(MeshWriterTest, ExistingFileIsReplacedByThisRunsRecordsOnly) {
  dir.write("old.msh", std::string(20000, 'x') + "\r\nend elements\r\n");
  ASSERT_EQ(OpenMeshFile(units, 1, nameField("  old.msh").bytes), 0);
  ASSERT_EQ(FinishMeshFile(units, 1, 0, ParallelPlan{}), 0);
  EXPECT_EQ(dir.read("old.msh"), kOpening + kEndCoordinates + kEndElements);
}

TEST_F(MeshWriterTest, TwoLevelsWithOneNameFailAndTheFirstKeepsItsOpening) {
  ASSERT_EQ(OpenMeshFile(units, 1, nameField("same.msh").bytes), 0);
  EXPECT_EQ(OpenMeshFile(units, 2, nameField("same.msh").bytes), errors::kFileInUse);
  EXPECT_FALSE(UnitConnected(units, 2));
  ASSERT_EQ(CloseAllUnits(units), 0);   // as the end of a failed run does
  EXPECT_EQ(dir.read("same.msh"), kOpening);
}

TEST_F(MeshWriterTest, LevelNamedLikeAnInputFailsAndLeavesTheInputAlone) {
  const std::string input =
      "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\r\n1 9 4 0 0 0 0 0 0 0 0 0 0 0 0 0\r\n";
  dir.write("matcon.dat", input);
  ASSERT_EQ(OpenUnit(units, 10, "matcon.dat", OpenStatus::Old), 0);
  ASSERT_EQ(CloseUnit(units, 10), 0);   // inputs are closed long before the mesh files are opened
  for (const char* spelling : {"matcon.dat", "./matcon.dat", " ./matcon.dat"}) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(OpenMeshFile(units, 3, nameField(spelling).bytes), errors::kFileInUse);
    EXPECT_FALSE(UnitConnected(units, 3));
    EXPECT_EQ(dir.read("matcon.dat"), input);
  }
}

TEST_F(MeshWriterTest, TwoThousandLevelsOpenFillAndFinish) {
  platform::RaiseOpenFileLimit();   // as the run does first
  const int levelCount = 2000;
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < rlim_t(levelCount + 64))
    GTEST_SKIP() << "the system allows only " << limit.rlim_cur << " open files";
  auto fileName = [](int level) {
    return std::string("L").append(std::to_string(level)).append(".msh");
  };
  for (int level = 1; level <= levelCount; ++level)
    ASSERT_EQ(OpenMeshFile(units, level, nameField(fileName(level)).bytes), 0) << level;
  // Interleaved as the sweep feeds them: every level's vertices of one cell, then the next cell.
  for (int vertex = 1; vertex <= 4; ++vertex) {
    for (int level = 1; level <= levelCount; ++level) {
      if (vertex == 4 && level % 2 != 0) continue;   // odd levels have three vertices
      ASSERT_EQ(AppendVertex(units, level, vertex, float(level), float(vertex), 0.25f), 0);
    }
  }
  for (int level = 1; level <= levelCount; ++level)
    ASSERT_EQ(FinishMeshFile(units, level, level % 2 == 0 ? 4 : 3, ParallelPlan{}), 0) << level;
  EXPECT_EQ(MostRecentUnitNumber(units), kNoUnit);
  const std::string triangle = "      1      1      2      3\r\n";
  for (int level : {1, 2, 1999, 2000}) {
    SCOPED_TRACE(level);
    std::string expected = kOpening;
    for (int vertex = 1; vertex <= (level % 2 == 0 ? 4 : 3); ++vertex) {
      expected += padded(std::to_string(vertex), 6) + " " +
                  padded(std::to_string(level) + ".00", 10) + " " +
                  padded(std::to_string(vertex) + ".00", 10) + " " + padded("0.25", 10) + "\r\n";
    }
    EXPECT_EQ(dir.read(fileName(level)), expected + kEndCoordinates + triangle + kEndElements);
  }
}

namespace {

// What finishing a set of files leaves: the status and failing level, the unit's record count at
// the failure, every file's bytes and its write calls.
struct Endings {
  int status = -1;
  int32_t failedLevel = -1;
  int64_t failedRecord = -1;
  std::vector<std::string> files;
  std::map<std::string, std::vector<std::pair<int64_t, size_t>>> calls;
};

std::string endingsFile(int32_t level) {
  return std::string("E").append(std::to_string(level)).append(".msh");
}

// Levels of every size from no vertex to several buffers of triangle records, each file opened
// and given its vertices, then finished with FinishMeshFiles on plan, a fault armed for the
// endings only.
Endings finishLevels(const ParallelPlan& plan, const FaultPlan& fault = FaultPlan{}) {
  const int32_t levelCount = 9;
  const int64_t vertexCounts[levelCount] = {0, 3, 2, 1000, 7, 9001, 5, 12000, 4};
  for (int32_t level = 1; level <= levelCount; ++level) {
    EXPECT_EQ(OpenMeshFile(units, level, nameField(endingsFile(level)).bytes), 0);
    for (int64_t vertex = 1; vertex <= vertexCounts[level - 1]; ++vertex)
      EXPECT_EQ(AppendVertex(units, level, vertex, float(level), float(vertex % 97), 0.5f), 0);
  }
  Endings endings;
  RecordWriteCalls(true);
  ArmFault(fault);
  endings.status = FinishMeshFiles(units, levelCount, vertexCounts, plan, endings.failedLevel);
  if (endings.failedLevel > 0)
    endings.failedRecord = UnitFailure(units, endings.failedLevel, endings.status).recordNumber;
  DisarmFaults();
  for (const WriteCall& call : RecordedWriteCalls())
    endings.calls[call.fileName].emplace_back(call.offset, call.byteCount);
  RecordWriteCalls(false);
  (void)CloseAllUnits(units);
  for (int32_t level = 1; level <= levelCount; ++level)
    endings.files.push_back(ReadWholeFile(endingsFile(level)));
  return endings;
}

ParallelPlan endingsPlan(int threadCount) {
  ParallelPlan plan;
  plan.threadCount = threadCount;
  plan.minimumParallelTriangles = 1;
  return plan;
}

}  // namespace

// Several files finished side by side get the bytes and the write calls of each file finished in
// turn; a failed write ends them with that level's diagnostic, the failing file as one thread
// leaves it, every other file a prefix of its full bytes in whole records.
TEST_F(MeshWriterTest, FilesFinishedSideBySideGetTheCallsOfFilesFinishedInTurn) {
  const Endings single = finishLevels(endingsPlan(1));
  ASSERT_EQ(single.status, 0);
  ASSERT_GT(single.calls.at("E8.msh").size(), 3u);   // several buffers of triangle records
  for (int threads : {2, 4, 9}) {
    SCOPED_TRACE(threads);
    const Endings parallel = finishLevels(endingsPlan(threads));
    EXPECT_EQ(parallel.status, 0);
    EXPECT_EQ(parallel.files, single.files);
    EXPECT_EQ(parallel.calls, single.calls);
  }
  struct Fault {
    const char* file;
    int32_t level;
    int call;
  };
  for (const Fault& f : {Fault{"E4.msh", 4, 1}, Fault{"E6.msh", 6, 2}, Fault{"E8.msh", 8, 3},
                         Fault{"E8.msh", 8, 5}, Fault{"E2.msh", 2, 1}}) {
    SCOPED_TRACE(testing::Message() << f.file << " call " << f.call);
    const FaultPlan fault{.op = Op::Write, .failOnCall = f.call, .osError = ENOSPC,
                          .onlyFile = f.file};
    const Endings inTurn = finishLevels(endingsPlan(1), fault);
    ASSERT_EQ(inTurn.status, errors::kWriteFailed);
    ASSERT_EQ(inTurn.failedLevel, f.level);
    const Endings parallel = finishLevels(endingsPlan(4), fault);
    EXPECT_EQ(parallel.status, inTurn.status);
    EXPECT_EQ(parallel.failedLevel, inTurn.failedLevel);
    EXPECT_EQ(parallel.failedRecord, inTurn.failedRecord);
    for (size_t index = 0; index < single.files.size(); ++index) {
      const std::string& bytes = parallel.files[index];
      if (int32_t(index) + 1 == f.level) {
        EXPECT_EQ(bytes, inTurn.files[index]);
        continue;
      }
      const std::string& full = single.files[index];
      ASSERT_LE(bytes.size(), full.size()) << index;
      EXPECT_EQ(full.compare(0, bytes.size(), bytes), 0) << index;
      EXPECT_EQ(bytes.compare(bytes.size() - 2, 2, "\r\n"), 0) << index;
    }
  }
}

// The triangle records that workers render, in chunks and in runs, are those of the records
// written one by one across the numbers' widths: vertex numbers past six digits at triangle
// 333334, triangle numbers at a million, chunks and runs starting anywhere.
TEST_F(MeshWriterTest, TrianglesRenderedAheadMatchRecordsWrittenOneByOne) {
  struct Case {
    const char* what;
    std::vector<int64_t> vertexCounts;
    int64_t triangleChunk;
  };
  const Case cases[] = {
      {"one file in chunks", {3000011}, 4099},
      {"files side by side in runs", {1000003, 3000008, 17, 2999999}, 4099},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t levelCount = int32_t(c.vertexCounts.size());
    auto finishAll = [&](int threadCount) {
      for (int32_t level = 1; level <= levelCount; ++level)
        EXPECT_EQ(OpenMeshFile(units, level, nameField(endingsFile(level)).bytes), 0);
      ParallelPlan plan = endingsPlan(threadCount);
      plan.triangleChunk = c.triangleChunk;
      int32_t failedLevel = 0;
      EXPECT_EQ(FinishMeshFiles(units, levelCount, c.vertexCounts.data(), plan, failedLevel), 0);
      std::vector<std::string> files;
      for (int32_t level = 1; level <= levelCount; ++level)
        files.push_back(ReadWholeFile(endingsFile(level)));
      return files;
    };
    const std::vector<std::string> oneByOne = finishAll(1);
    ASSERT_NE(oneByOne[0].find(" 333334 ****** ****** ******\r\n"), std::string::npos);
    const std::vector<std::string> ahead = finishAll(4);
    ASSERT_EQ(ahead.size(), oneByOne.size());
    for (size_t index = 0; index < ahead.size(); ++index)
      EXPECT_TRUE(ahead[index] == oneByOne[index]) << "level " << index + 1 << " differs";
  }
}

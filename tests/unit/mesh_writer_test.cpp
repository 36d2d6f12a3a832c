// The mesh files: their whole bytes for small meshes, the numbering past six digits, replacing
// existing files, the names that must not be opened, and thousands of files open at once.
#include "conversion/mesh_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/resource.h>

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

// Units connected to files in memory: the reader takes the same values, failures and record
// counts from memory as from the same bytes on disk, and records written go into the memory.
#include "textio/memory_file.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_platform.h"
#include "support/scratch_dir.h"
#include "support/test_run.h"
#include "textio/error_numbers.h"
#include "textio/free_form_reader.h"
#include "textio/units.h"

namespace {

Units& units = TestUnits();
constexpr int32_t kUnit = 20;

MemoryFile memoryOf(const std::string& bytes) { return MemoryFile{{bytes.begin(), bytes.end()}}; }
std::string bytesOf(const MemoryFile& memory) { return std::string(memory.bytes.begin(), memory.bytes.end()); }

// Name statements on the unit until one fails: each name read, then the failure with its record
// and column.
std::string readNames(int32_t unitNumber) {
  std::string result;
  for (;;) {
    FreeFormRead statement;
    char name[kNameCharacters];
    int status = begin(units, statement, unitNumber);
    if (status == 0) status = readName(statement, name);
    if (status == 0) status = finish(statement);
    if (status != 0) {
      Failure failure = ReadFailure(units, statement, unitNumber, status);
      EndStatement(units);   // a failed statement stays in progress until the run ends it
      for (const std::string& part : {std::string("E"), std::to_string(status), std::string(" R"),
                                      std::to_string(failure.recordNumber), std::string(" C"),
                                      std::to_string(failure.column), std::string(" "),
                                      std::string(failure.fileName)})
        result += part;
      return result;
    }
    result.append(1, '\'').append(name, kNameCharacters).append("' ");
  }
}

struct MemoryUnitTest : ::testing::Test {
  ScratchDir dir;
  void SetUp() override { DisarmFaults(); }
  void TearDown() override { (void)CloseAllUnits(units); }
};

TEST_F(MemoryUnitTest, ReadsWhatTheSameBytesOnDiskGive) {
  std::string manyRecords;
  for (int record = 0; record < 3000; ++record) manyRecords += "name" + std::to_string(record) + ",x\r\n";
  const std::string cases[] = {
      "'my field.txt' extra\r\n",
      "data.txt\r\n\r\n  second   \r\nthird",
      ",\r\n/\r\n",
      "",
      "\"unterminated\r\n",
      "one\r\ntwo\x1Athree\r\n",
      manyRecords,   // loads across several read buffers
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.substr(0, 40));
    dir.write("input", bytes);
    ASSERT_EQ(OpenUnit(units, kUnit, "input", OpenStatus::Old), 0);
    const std::string onDisk = readNames(kUnit);
    ASSERT_EQ(CloseUnit(units, kUnit), 0);
    MemoryFile memory = memoryOf(bytes);
    ASSERT_EQ(OpenMemoryUnit(units, kUnit, memory, "input"), 0);
    EXPECT_EQ(readNames(kUnit), onDisk);
    ASSERT_EQ(CloseUnit(units, kUnit), 0);
    EXPECT_EQ(bytesOf(memory), bytes) << "reading changed the memory";
  }
}

// One name read, then records written: what a unit leaves in its file.
void readOneThenWrite(int32_t unitNumber) {
  FreeFormRead statement;
  char name[kNameCharacters];
  ASSERT_EQ(begin(units, statement, unitNumber), 0);
  ASSERT_EQ(readName(statement, name), 0);
  ASSERT_EQ(finish(statement), 0);
  for (int record = 0; record < 2000; ++record) {   // past several write buffers
    std::string text = "record " + std::to_string(record);
    ASSERT_EQ(WriteTextRecord(units, unitNumber, text.c_str()), 0);
  }
  ASSERT_EQ(WriteEmptyRecord(units, unitNumber), 0);
  ASSERT_EQ(CloseUnit(units, unitNumber), 0);
}

TEST_F(MemoryUnitTest, RecordsWrittenGoIntoTheMemoryAsIntoTheFile) {
  // Writing starts an end of file where the reading stands, as on disk.
  const std::string before = "one\r\ntwo\r\nthree\r\n";
  dir.write("output", before);
  ASSERT_EQ(OpenUnit(units, kUnit, "output", OpenStatus::Old), 0);
  readOneThenWrite(kUnit);
  MemoryFile memory = memoryOf(before);
  ASSERT_EQ(OpenMemoryUnit(units, kUnit, memory, "output"), 0);
  readOneThenWrite(kUnit);
  EXPECT_EQ(bytesOf(memory), dir.read("output"));
  EXPECT_EQ(bytesOf(memory).rfind("one\rrecord 0\r\n", 0), 0u);
}

TEST_F(MemoryUnitTest, ConnectsAsOpenUnitDoesAndNamesTheUnitInItsFailures) {
  MemoryFile memory;
  EXPECT_EQ(OpenMemoryUnit(units, kHighestUnitNumber + 1, memory, "m"), errors::kUnitOutOfRange);
  BeginStatement(units);
  EXPECT_EQ(OpenMemoryUnit(units, kUnit, memory, "m"), errors::kStatementInProgress);
  EndStatement(units);
  // A unit connected to a file is closed first; the memory unit takes its number.
  dir.write("input", "on disk\r\n");
  ASSERT_EQ(OpenUnit(units, kUnit, "input", OpenStatus::Old), 0);
  ASSERT_EQ(OpenMemoryUnit(units, kUnit, memory, "answer"), 0);
  const std::string endOfFile = std::to_string(errors::kEndOfFile);
  EXPECT_EQ(readNames(kUnit), "E" + endOfFile + " R0 C0 answer");
  Failure failure = UnitFailure(units, kUnit, errors::kWriteFailed);
  EXPECT_TRUE(failure.unitKnown);
  EXPECT_STREQ(failure.fileName, "answer");
  ASSERT_EQ(CloseUnit(units, kUnit), 0);
  EXPECT_EQ(dir.read("input"), "on disk\r\n");
  EXPECT_EQ(CallCount(Op::Open), 1) << "the memory unit went to the system";
}

}  // namespace

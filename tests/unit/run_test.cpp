// Whole conversions in this process: a run's object holds everything of the run, so a failure
// comes back as a value to inspect, and runs follow one another without leaking into each other.
#include "conversion/run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "support/console_redirect.h"
#include "support/fake_platform.h"
#include "support/sample_inputs.h"
#include "support/scratch_dir.h"
#include "textio/error_numbers.h"

namespace {

struct RunTest : ::testing::Test {
  ScratchDir dir;
  void SetUp() override {
    dir.write("matcon.dat", ReadWholeFile(ISOMESH_SOURCE_DIR "/data/matcon.dat"));
    dir.write("Velmoran.txt", "2\r\n0.5 a.msh\r\n0.9 b.msh\r\n");
    dir.write("field.txt", SampleSphereField());
  }
  void TearDown() override { DisarmFaults(); }

  // One conversion and the close of what it leaves; returns its status and failure.
  int convert(Failure& failure, std::string* consoleOutput = nullptr) {
    ConsoleRedirect console("field.txt\r\n");
    auto run = std::make_unique<::Run>();
    int status = ConvertFields(*run, failure);
    if (status == 0) status = CloseRemainingUnits(run->units, failure);
    if (consoleOutput != nullptr) *consoleOutput = console.output();
    return status;
  }
};

TEST_F(RunTest, ConversionsRunOneAfterAnotherInOneProcess) {
  Failure failure;
  std::string output;
  ASSERT_EQ(convert(failure, &output), 0) << failure.errorNumber;
  EXPECT_EQ(output.substr(0, 30), "\r\nNom del fitxer a convertir: ");
  EXPECT_EQ(output.substr(output.size() - 12), "\r\nJa estic\r\n");   // closing the console ends its line
  const std::string first = dir.read("a.msh");
  ASSERT_NE(first.find("end elements\r\n"), std::string::npos);
  // The same inputs again, in the same process: the same bytes, the old file replaced.
  ASSERT_EQ(convert(failure), 0) << failure.errorNumber;
  EXPECT_EQ(dir.read("a.msh"), first);
}

TEST_F(RunTest, FailuresComeBackWithWhatTheDiagnosticNeeds) {
  // The seventh value of the field, on record 11, has a second point at its fourth byte.
  std::string field = SampleSphereField();
  size_t recordStart = 0;
  for (int record = 1; record < 11; ++record) recordStart = field.find("\r\n", recordStart) + 2;
  field.replace(recordStart, 4, "1.2.");
  dir.write("field.txt", field);
  dir.write("a.msh", "kept\r\n");
  Failure failure;
  EXPECT_EQ(convert(failure), errors::kNoSeparator);
  EXPECT_EQ(failure.errorNumber, errors::kNoSeparator);
  EXPECT_TRUE(failure.unitKnown);
  EXPECT_EQ(failure.unitNumber, 50);
  EXPECT_STREQ(failure.fileName, "field.txt");
  EXPECT_EQ(failure.recordNumber, 11);
  EXPECT_EQ(failure.column, 4);
  EXPECT_EQ(dir.read("a.msh"), "kept\r\n");   // no mesh file is touched before the field is read

  // A full disk at the first write after the four console messages, a mesh file's: the failure
  // names that file's unit and the system's reason.
  dir.write("field.txt", SampleSphereField());
  ArmFault({.op = Op::Write, .failOnCall = 5, .osError = ENOSPC});
  EXPECT_EQ(convert(failure), errors::kWriteFailed);
  EXPECT_EQ(failure.osError, ENOSPC);
  EXPECT_TRUE(failure.unitKnown);
  EXPECT_EQ(std::string(FailedCallTarget()), failure.fileName);
  EXPECT_EQ(failure.unitNumber, std::string(failure.fileName) == "a.msh" ? 1 : 2);
}

}  // namespace

// The diagnostic: the four outcomes of the message-file search, unit and record details, the
// cut at 255 characters; and how failRun, pauseRun and stopRun end the process.
#include "textio/diagnostics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "conversion/run.h"
#include "support/child_process.h"
#include "support/fake_platform.h"
#include "support/scratch_dir.h"
#include "support/test_run.h"
#include "textio/error_numbers.h"

namespace {

// The tests share this one set of units and one message file. Those that call failRun or stopRun
// do so inside RunInChild, because both end the process; the parent then checks the exit status,
// the two output streams and the files left in the scratch folder.
Units& units = TestUnits();
MessageFile& messages = TestMessages();

struct DiagnosticTest : ::testing::Test {
  ScratchDir dir;
  // getenv gives null when PATH is unset, and a string must not be built from null. In that case
  // TearDown leaves PATH set but empty.
  std::string savedPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  void SetUp() override {
    // Relative names and dir.file() must lead to the same place, so the scratch folder has to be
    // the current directory while a test runs.
    mkdir("nowhere", 0755);
    setenv("PATH", dir.file("nowhere").c_str(), 1);   // no message file on PATH
  }
  void TearDown() override { setenv("PATH", savedPath.c_str(), 1); }

  // Works on a copy, so a Failure shared by several cases keeps its own error number. The string
  // is built from the returned length and not up to a terminator, so the comparisons cover exactly
  // the bytes composed.
  static std::string compose(int errorNumber, const Failure* unit) {
    Failure failure = unit != nullptr ? *unit : Failure{};
    failure.errorNumber = errorNumber;
    char text[kDiagnosticBytes];
    size_t length = ComposeDiagnostic(messages, failure, text);
    return std::string(text, length);
  }
  static Failure fieldFileUnit() {
    Failure unit;
    unit.unitKnown = true;
    unit.unitNumber = 50;
    std::strcpy(unit.fileName, "field.txt");
    unit.recordNumber = 9;
    unit.column = 3;
    return unit;
  }
};

// The error number decides which details appear. The same field Failure gives file, unit, record
// and column for an end of file, but only file and unit for a missing file. The console is shown
// as unit *.
TEST_F(DiagnosticTest, TextsWithUnitAndRecordDetails) {
  dir.write("isomesh.msg", ReadWholeFile(ISOMESH_MESSAGE_FILE));
  Failure field = fieldFileUnit();
  Failure console;
  console.unitKnown = true;
  console.isConsole = true;
  std::strcpy(console.fileName, "STDIN");
  console.recordNumber = 1;
  console.column = 12;
  struct Case { int errorNumber; const Failure* unit; const char* text; };
  const Case cases[] = {
      {errors::kEndOfFile, &field,
       "End of file met where a record or a value should start, FILE=field.txt, UNIT=50 "
       "RECORD=9, COLUMN=3.\r\n"},
      {errors::kFileNotFound, &field, "The file does not exist, FILE=field.txt, UNIT=50.\r\n"},
      {errors::kNoSeparator, &console,
       "A value is not followed by a blank, comma, slash or line end (input files need CR LF "
       "line ends), FILE=STDIN, UNIT=* RECORD=1, COLUMN=12.\r\n"},
      {errors::kNoMemory, nullptr, "Not enough memory for the tables of the run.\r\n"},
      {errors::kUnitOutOfRange, &field, "Unit number outside 0 to 32767.\r\n"},   // no details bit
      {errors::kFileInUse, nullptr, "The file is in use by another opener.\r\n"},  // unit unknown
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errorNumber);
    EXPECT_EQ(compose(c.errorNumber, c.unit), c.text);
  }
}

// The steps build on each other: each one starts from the files, PATH and program folder that the
// previous one left, so their order matters.
TEST_F(DiagnosticTest, MessageFileOutcomes) {
  Failure field = fieldFileUnit();
  EXPECT_EQ(compose(errors::kFileNotFound, &field),
            "Cannot open error file \"isomesh.msg\", error # 151");

  // Text 151 is present, but the 0 in the first line makes the whole file unusable. With 1 there,
  // as below, the search goes on to the texts.
  dir.write("isomesh.msg", "ISOMESH MESSAGES 0\n151\tOld text\n");
  EXPECT_EQ(compose(errors::kFileNotFound, &field),
            "Incompatible error file \"isomesh.msg\", error # 151");

  dir.write("isomesh.msg", "ISOMESH MESSAGES 1\r\n150\tNot this one\r\n");
  EXPECT_EQ(compose(errors::kFileNotFound, &field), "Missing error text, error # 151");

  // Found on PATH when the current directory has none.
  unlink("isomesh.msg");
  mkdir("bin", 0755);
  dir.write("bin/isomesh.msg", "ISOMESH MESSAGES 1\n151\tGone\n");
  // The search has to pass an empty folder and a 2000-character entry that names no folder before
  // it reaches bin. The closing slash checks that an entry may already end in one.
  std::string path = dir.file("nowhere") + ":" + std::string(2000, 'x') + ":" + dir.file("bin") + "/";
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(compose(errors::kFileNotFound, &field), "Gone, FILE=field.txt, UNIT=50.\r\n");

  // Beside the program, after PATH, when neither the current directory nor PATH has one.
  mkdir("program", 0755);
  dir.write("program/isomesh.msg", "ISOMESH MESSAGES 1\n151\tBeside the program\n");
  const std::string programFolder = dir.file("program") + "/";
  SetExecutableFolder(programFolder.c_str());
  // PATH still leads to bin, so its text wins over the one beside the program. The two files
  // differ in text to show which was read.
  EXPECT_EQ(compose(errors::kFileNotFound, &field), "Gone, FILE=field.txt, UNIT=50.\r\n");
  setenv("PATH", dir.file("nowhere").c_str(), 1);
  EXPECT_EQ(compose(errors::kFileNotFound, &field), "Beside the program, FILE=field.txt, UNIT=50.\r\n");
  SetExecutableFolder("");
  EXPECT_EQ(compose(errors::kFileNotFound, &field),
            "Cannot open error file \"isomesh.msg\", error # 151");
  SetExecutableFolder(nullptr);
}

TEST_F(DiagnosticTest, TextIsCutAt255Characters) {
  // The 300 letters alone exceed the limit, so the unit details and the closing CR LF are lost
  // too.
  dir.write("isomesh.msg", "ISOMESH MESSAGES 1\n94\t" + std::string(300, 'e') + "\n");
  Failure field = fieldFileUnit();
  std::string text = compose(errors::kEndOfFile, &field);
  EXPECT_EQ(text, std::string(255, 'e'));
}

TEST_F(DiagnosticTest, FailRunClosesEveryUnitBeforeTheErrorBox) {
  dir.write("isomesh.msg", ReadWholeFile(ISOMESH_MESSAGE_FILE));
  // Status 1 marks a failed preparation, so it cannot be mistaken for the 4 of failRun. Nothing
  // here closes unit 1: the record found in mesh1.msh afterwards shows that failRun did.
  RunResult result = RunInChild([] {
    if (OpenUnit(units, 1, "mesh1.msh", OpenStatus::Replace) != 0 || WriteTextRecord(units, 1, "Coordinates") != 0) _exit(1);
    if (WriteTextRecord(units, kConsoleOutputUnit, "hello") != 0) _exit(1);
    failRun(units, messages, UnitFailure(units, 1, errors::kWriteFailed));
  });
  EXPECT_EQ(result.exitStatus, 4);
  EXPECT_EQ(dir.read("mesh1.msh"), "Coordinates\r\n");
  EXPECT_EQ(result.standardOutput, "\r\nhello\r\n");
  EXPECT_EQ(result.standardError,
            "ERROR\nThe system did not write all output bytes (is the disk full?), FILE=mesh1.msh, "
            "UNIT=1 RECORD=1, COLUMN=0.\r\n");
}

TEST_F(DiagnosticTest, FailedOpenNamesTheFileItTried) {
  dir.write("isomesh.msg", ReadWholeFile(ISOMESH_MESSAGE_FILE));
  RunResult result = RunInChild([] {
    // The 15 characters are two blanks, the eight of data.txt and five more blanks. The diagnostic
    // shows the name without them, and the unit still knows it although the open failed.
    int status = OpenUnit(units, 50, "  data.txt     ", 15, OpenStatus::Old);
    failRun(units, messages, UnitFailure(units, 50, status));
  });
  EXPECT_EQ(result.exitStatus, 4);
  EXPECT_EQ(result.standardError, "ERROR\nThe file does not exist, FILE=data.txt, UNIT=50.\r\n");
}

TEST_F(DiagnosticTest, PauseAndStopEndANormalRun) {
  RunResult result = RunInChild([] {
    if (OpenUnit(units, 3, "left-open.txt", OpenStatus::Replace) != 0 || WriteTextRecord(units, 3, "tail") != 0) _exit(1);
    if (WriteTextRecord(units, kConsoleOutputUnit, "Ja estic") != 0) _exit(1);
    // pauseRun returns after its message, so the run goes on to close its units and stop with
    // status 0.
    pauseRun();
    Failure failure;
    if (CloseRemainingUnits(units, failure) != 0) _exit(1);
    stopRun(*units.console);
  });
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardOutput, "\r\nJa estic\r\n");
  EXPECT_EQ(result.standardError, "PAUSE\n");
  EXPECT_EQ(dir.read("left-open.txt"), "tail\r\n");
}

TEST_F(DiagnosticTest, CloseFailureAtStopEndsTheRunWithItsDiagnostic) {
  dir.write("isomesh.msg", ReadWholeFile(ISOMESH_MESSAGE_FILE));
  RunResult result = RunInChild([] {
    if (OpenUnit(units, 3, "out.txt", OpenStatus::Replace) != 0) _exit(1);
    // Armed after the open, so that the first close from here on fails, once and with EIO. Later
    // closes succeed, which lets failRun finish its own work.
    ArmFault({Op::Close, 1, EIO, false, false});
    Failure failure;
    if (CloseRemainingUnits(units, failure) != 0) failRun(units, messages, failure);
    stopRun(*units.console);
  });
  EXPECT_EQ(result.exitStatus, 4);
  EXPECT_EQ(result.standardError, "ERROR\nThe file cannot be closed, FILE=out.txt, UNIT=3.\r\n");
}

TEST_F(DiagnosticTest, MissingStandardOutputIsAClosedStreamOfTheConsole) {
  dir.write("isomesh.msg", ReadWholeFile(ISOMESH_MESSAGE_FILE));
  RunResult result = RunInChild([] {
    // Descriptor 1 has to go before the first console write. Standard error stays open and still
    // carries the diagnostic.
    close(1);
    int status = WriteTextRecord(units, kConsoleOutputUnit, "x");
    failRun(units, messages, UnitFailure(units, kConsoleOutputUnit, status));
  });
  EXPECT_EQ(result.exitStatus, 4);
  EXPECT_EQ(result.standardError,
            "ERROR\nThe standard input or output is closed, so there is no console to use, "
            "FILE=STDOUT, UNIT=*.\r\n");
}

}  // namespace

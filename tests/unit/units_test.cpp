// Units: record bytes in both layouts, opening rules and their error numbers, and what a failed
// write, seek, cut or close leaves behind.
#include "textio/units.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/fake_platform.h"
#include "support/scratch_dir.h"
#include "conversion/run.h"
#include "textio/error_numbers.h"
#include "textio/free_form_reader.h"
#include "support/test_run.h"

// The units these tests drive, as one run holds them.
static Units& units = TestUnits();

namespace {

// Tests open files by bare names and look at them through dir, so the scratch directory has to be
// the working directory while a test runs. The units, unlike the directory, are one static object
// shared by the tests, so each test must leave them closed.
struct UnitsTest : ::testing::Test {
  ScratchDir dir;
  void TearDown() override {
    // Disarmed before the closes: a fault still armed at the end of a test, such as a persistent
    // one, would otherwise strike the cleanup as well.
    DisarmFaults();
    (void)CloseAllUnits(units);
  }
};

TEST_F(UnitsTest, FileRecordsAreTheirBytesAndCrLf) {
  // The flag picks the call, not the bytes: an empty record and a text record of length zero go
  // through different functions and must both give a bare line end.
  struct Step { const char* text; bool empty; };
  struct Case { const char* name; std::vector<Step> steps; const char* bytes; };
  const Case cases[] = {
      {"keyword", {{"Coordinates", false}}, "Coordinates\r\n"},
      {"trailing blanks kept", {{"ab  ", false}}, "ab  \r\n"},
      {"empty record", {{"", true}}, "\r\n"},
      {"empty text", {{"", false}}, "\r\n"},
      {"sequence", {{"A", false}, {"", true}, {"B", false}}, "A\r\n\r\nB\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse one file name, so each also relies on Replace dropping the bytes of the case
    // before it.
    ASSERT_EQ(OpenUnit(units, 7, "out.txt", OpenStatus::Replace), 0);
    for (const Step& step : c.steps)
      ASSERT_EQ(step.empty ? WriteEmptyRecord(units, 7) : WriteTextRecord(units, 7, step.text), 0);
    ASSERT_EQ(CloseUnit(units, 7), 0);
    EXPECT_EQ(dir.read("out.txt"), c.bytes);
  }
}

TEST_F(UnitsTest, ConsoleRecordsPutTheLineEndFirstAndOneMoreAtClose) {
  // The records go to standard output, so a child process writes them and the parent compares what
  // it captured. Traced: "\r\n" + "Nom: ", "\r\n" + "B", "\r\n" for the empty record, then the
  // "\r\n" that closing adds.
  RunResult result = RunInChild([] {
    // The child reports through its exit status, because an expectation that failed in its own
    // memory would not reach the parent's test result.
    if (WriteTextRecord(units, kConsoleOutputUnit, "Nom: ") != 0) _exit(1);
    if (WriteTextRecord(units, kConsoleOutputUnit, "B") != 0) _exit(1);
    if (WriteEmptyRecord(units, kConsoleOutputUnit) != 0) _exit(1);
    if (CloseAllUnits(units) != 0) _exit(1);
  });
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardOutput, "\r\nNom: \r\nB\r\n\r\n");
}

TEST_F(UnitsTest, ConsoleRecordReachesTheConsoleWhenComplete) {
  RunResult result = RunInChild([] {
    if (WriteTextRecord(units, kConsoleOutputUnit, "prompt ") != 0) _exit(1);
    _exit(3);   // nothing closes the unit: what is out is what each record handed over
  });
  EXPECT_EQ(result.exitStatus, 3);
  EXPECT_EQ(result.standardOutput, "\r\nprompt ");
}

TEST_F(UnitsTest, RecordsSpanBuffersAndComeOutWhole) {
  std::string expected;
  ASSERT_EQ(OpenUnit(units, 3, "big.txt", OpenStatus::Replace), 0);
  for (int record = 0; record < 3000; ++record) {
    // Lengths cycle through 0 to 96, empty records included. The 3000 records come to 149685 bytes
    // with their line ends, so buffers fill up at many different places within a record.
    std::string text(size_t(record % 97), char('a' + record % 26));
    expected += text + "\r\n";
    ASSERT_EQ(WriteTextRecord(units, 3, text.data(), text.size()), 0);
  }
  std::string longText(20000, 'x');   // longer than a buffer: never split across records
  expected += longText + "\r\n";
  ASSERT_EQ(WriteTextRecord(units, 3, longText.data(), longText.size()), 0);
  ASSERT_EQ(CloseUnit(units, 3), 0);
  EXPECT_EQ(dir.read("big.txt"), expected);
}

TEST_F(UnitsTest, BuffersFollowOneAnotherWithOneSeekAndAReadMovesTheirStart) {
  // A written unit seeks once and then appends; a read has moved the file's position (the
  // reader loads a whole block), so the first buffer after it must still land at the record end.
  std::string oldContent = "1.5\r\n" + std::string(20000, 'y') + "\r\n";
  for (bool readFirst : {false, true}) {
    SCOPED_TRACE(readFirst ? "after a read" : "fresh file");
    dir.write("seq.txt", oldContent);
    ASSERT_EQ(OpenUnit(units, 1, "seq.txt", readFirst ? OpenStatus::Old : OpenStatus::Replace), 0);
    std::string expected = readFirst ? "1.5\r" : "";   // writing starts where reading stopped
    if (readFirst) {
      FreeFormRead statement;
      float value = 0;
      // The read statement is begun and finished before the first record is written, so the unit
      // is between statements when it turns from reading to writing.
      ASSERT_EQ(begin(units, statement, 1), 0);
      ASSERT_EQ(readReal(statement, value), 0);
      ASSERT_EQ(finish(statement), 0);
    }
    ArmFault({});
    RecordWriteCalls(true);
    for (int record = 0; record < 3000; ++record) {
      std::string text = "line " + std::to_string(record);
      expected += text + "\r\n";
      ASSERT_EQ(WriteTextRecord(units, 1, text.data(), text.size()), 0);
    }
    ASSERT_EQ(CloseUnit(units, 1), 0);
    // Each buffer goes out where the previous one ended, the first where reading stopped.
    int64_t nextOffset = readFirst ? 4 : 0;
    for (const WriteCall& call : RecordedWriteCalls()) {
      EXPECT_EQ(call.offset, nextOffset);
      nextOffset += int64_t(call.byteCount);
    }
    // Together with the check of each offset this rules out gaps, overlaps and missing bytes: the
    // calls cover the file from the starting offset to its expected end.
    EXPECT_EQ(nextOffset, int64_t(expected.size()));
    RecordWriteCalls(false);
    // Compared as a plain condition, so a failure prints the short message and not two very long
    // strings.
    EXPECT_TRUE(dir.read("seq.txt") == expected) << "the records did not land in place";
  }
}

TEST_F(UnitsTest, OpenUnitNamesAndStatuses) {
  dir.write("present.txt", "data\r\n");
  // The length is passed separately because names come padded with blanks, and one consists of NUL
  // characters that a C string length would count as zero.
  struct Case { int32_t unit; const char* name; size_t length; OpenStatus status; int expected; };
  const Case cases[] = {
      {1, "               ", 15, OpenStatus::Replace, errors::kEmptyName},
      {1, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 15, OpenStatus::Old, errors::kEmptyName},
      {1, "missing.txt    ", 15, OpenStatus::Old, errors::kFileNotFound},
      {1, "nodir/x.txt    ", 15, OpenStatus::Replace, errors::kOpenFailed},
      {1, "nodir/x.txt    ", 15, OpenStatus::Old, errors::kOpenFailed},   // the path, not the file, is missing
      {1, ".              ", 15, OpenStatus::Old, errors::kOpenFailed},   // a directory is no file
      {32768, "a.txt", 5, OpenStatus::Replace, errors::kUnitOutOfRange},
      {-5, "a.txt", 5, OpenStatus::Replace, errors::kUnitOutOfRange},
      {1, "present.txt    ", 15, OpenStatus::Old, 0},
      {2, "\t mesh1.txt\r\n  ", 15, OpenStatus::Replace, 0},
  };
  // Unit 1 appears in many cases and must stay unconnected after each refused open, or a later
  // case would start from a connected unit. Only the last two cases leave a connection behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.length));
    EXPECT_EQ(OpenUnit(units, c.unit, c.name, c.length, c.status), c.expected);
  }
  ASSERT_TRUE(UnitConnected(units, 2));
  // A status of 0 makes this a plain query for the connected name. The tab and blank in front and
  // the line end and blanks behind must be gone from it.
  EXPECT_STREQ(UnitFailure(units, 2, 0).fileName, "mesh1.txt");
  EXPECT_EQ(CloseAllUnits(units), 0);
  EXPECT_TRUE(dir.exists("mesh1.txt"));
  // Opening an old file and closing it without writing leaves its content alone; the cut belongs
  // to the first write.
  EXPECT_EQ(dir.read("present.txt"), "data\r\n");
}

TEST_F(UnitsTest, ReplaceEmptiesTheFileAndKeepsOnlyThisRun) {
  // The old content is longer than the new on purpose: if it were merely overwritten from the
  // start, "der and much longer content" would still follow "new\r\n".
  dir.write("mesh.txt", "an older and much longer content\r\n");
  ASSERT_EQ(OpenUnit(units, 1, "mesh.txt", OpenStatus::Replace), 0);
  ASSERT_EQ(WriteTextRecord(units, 1, "new"), 0);
  ASSERT_EQ(CloseUnit(units, 1), 0);
  EXPECT_EQ(dir.read("mesh.txt"), "new\r\n");
}

TEST_F(UnitsTest, OldFileIsCutAtTheWritingPositionOnFirstWrite) {
  dir.write("notes.txt", "previous content\r\n");
  ASSERT_EQ(OpenUnit(units, 1, "notes.txt", OpenStatus::Old), 0);
  // Nothing was read, so the writing position is 0. Without the cut, the three new bytes would be
  // followed by "vious content".
  ASSERT_EQ(WriteTextRecord(units, 1, "x"), 0);
  ASSERT_EQ(CloseUnit(units, 1), 0);
  EXPECT_EQ(dir.read("notes.txt"), "x\r\n");
}

TEST_F(UnitsTest, ExclusiveUseWithinTheRunAndAgainstOtherOpeners) {
  ASSERT_EQ(OpenUnit(units, 1, "shared.txt", OpenStatus::Replace), 0);
  ASSERT_EQ(WriteTextRecord(units, 1, "first"), 0);
  // The second level's "replace" must find the conflict before it deletes anything.
  EXPECT_EQ(OpenUnit(units, 2, "shared.txt", OpenStatus::Replace), errors::kFileInUse);
  EXPECT_EQ(OpenUnit(units, 3, "shared.txt", OpenStatus::Old), errors::kFileInUse);
  // A refused open must not leave the unit half connected.
  EXPECT_FALSE(UnitConnected(units, 2));
  ASSERT_EQ(CloseUnit(units, 1), 0);
  EXPECT_EQ(dir.read("shared.txt"), "first\r\n");

  dir.write("held.txt", "kept\r\n");
  int holder = open("held.txt", O_RDWR);
  ASSERT_GE(holder, 0);
  // A flock lock belongs to the open file description, so this separate open conflicts with the
  // units' own even within one process. Closing the descriptor below releases it.
  ASSERT_EQ(flock(holder, LOCK_EX), 0);   // another opener holds the file
  EXPECT_EQ(OpenUnit(units, 4, "held.txt", OpenStatus::Replace), errors::kFileInUse);
  EXPECT_EQ(OpenUnit(units, 4, "held.txt", OpenStatus::Old), errors::kFileInUse);
  close(holder);
  EXPECT_EQ(dir.read("held.txt"), "kept\r\n");
}

TEST_F(UnitsTest, AnInputOfTheRunIsNeverReplaced) {
  dir.write("levels.txt", "2\r\n");
  ASSERT_EQ(OpenUnit(units, 10, "levels.txt", OpenStatus::Old), 0);
  // The unit is closed before the attempts below, so their refusal cannot come from a live
  // connection: the run has to remember which files it has read from.
  ASSERT_EQ(CloseUnit(units, 10), 0);
  ASSERT_EQ(symlink("levels.txt", "other-name.txt"), 0);
  // Three routes to one file: the same name, a longer path and a symbolic link. Comparing names as
  // text would catch only the first.
  EXPECT_EQ(OpenUnit(units, 1, "levels.txt", OpenStatus::Replace), errors::kFileInUse);
  EXPECT_EQ(OpenUnit(units, 1, "./levels.txt", OpenStatus::Replace), errors::kFileInUse);
  EXPECT_EQ(OpenUnit(units, 1, "other-name.txt", OpenStatus::Replace), errors::kFileInUse);
  EXPECT_EQ(dir.read("levels.txt"), "2\r\n");
}

TEST_F(UnitsTest, ReconnectingAndClosingUnconnectedUnits) {
  EXPECT_EQ(CloseUnit(units, 9), 0);   // never opened: nothing happens
  ASSERT_EQ(OpenUnit(units, 9, "a.txt", OpenStatus::Replace), 0);
  ASSERT_EQ(WriteTextRecord(units, 9, "one"), 0);
  // The repeated Replace must not empty the file: "one" is still there when "two" follows it.
  ASSERT_EQ(OpenUnit(units, 9, "a.txt", OpenStatus::Replace), 0);   // same name: the connection stays as it was
  ASSERT_EQ(WriteTextRecord(units, 9, "two"), 0);
  ASSERT_EQ(OpenUnit(units, 9, "b.txt", OpenStatus::Replace), 0);   // another name: a.txt is closed first
  ASSERT_EQ(CloseUnit(units, 9), 0);
  EXPECT_EQ(dir.read("a.txt"), "one\r\ntwo\r\n");
  EXPECT_EQ(dir.read("b.txt"), "");
  EXPECT_EQ(WriteTextRecord(units, 9, "x"), errors::kUnitNotConnected);
  EXPECT_EQ(WriteTextRecord(units, 40000, "x"), errors::kUnitOutOfRange);
}

TEST_F(UnitsTest, ReadOnlyFileAndDirectoryFailToOpenForANonRootUser) {
  // A user other than root who can write to the root directory shows that permission bits do not
  // decide access here, so the test would prove nothing.
  if (geteuid() != 0 && access("/", W_OK) == 0) GTEST_SKIP() << "cannot tell rights apart here";
  dir.write("locked.txt", "input\r\n");
  chmod("locked.txt", 0444);
  mkdir("closed", 0555);
  // User 65534 must be able to enter and write the scratch directory; otherwise the opens could
  // fail because of it and not because of the modes under test.
  chmod(dir.path().c_str(), 0777);
  RunResult result = RunInChild([] {
    // Giving up root cannot be undone, which is why it happens in a child. Status 99 stands apart
    // from the failures 1 and 2 and turns into a skip.
    if (geteuid() == 0 && setuid(65534) != 0) _exit(99);   // drop root: rights apply again
    if (OpenUnit(units, 1, "locked.txt", OpenStatus::Old) != errors::kOpenFailed) _exit(1);
    if (OpenUnit(units, 2, "closed/mesh.txt", OpenStatus::Replace) != errors::kOpenFailed) _exit(2);
    _exit(0);
  });
  if (result.exitStatus == 99) GTEST_SKIP() << "cannot drop privileges to user 65534";
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(dir.read("locked.txt"), "input\r\n");
}

// Writes numbered records to unit 1 until one fails; returns that status.
static int writeUntilFailure(int records) {
  for (int record = 0; record < records; ++record) {
    std::string text = "record " + std::to_string(record) + " with some padding text";
    // Records collect in a buffer, so the status of a failed write shows up at the record that
    // makes the buffer go out, not at the first record that buffer holds.
    if (int status = WriteTextRecord(units, 1, text.data(), text.size()); status != 0) return status;
  }
  return 0;
}

// Must build the same text as writeUntilFailure, plus line ends. Record 0 takes 33 bytes and 2000
// records take 70890, which has to be enough for a second write call to happen.
static std::string expectedRecords(int records) {
  std::string bytes;
  for (int record = 0; record < records; ++record)
    bytes += "record " + std::to_string(record) + " with some padding text\r\n";
  return bytes;
}

TEST_F(UnitsTest, FaultsGiveTheirNumbersAndFailRunKeepsWhatWasWritten) {
  struct Case { const char* name; FaultPlan plan; int expected; };
  const Case cases[] = {
      {"write", {Op::Write, 2, EIO, false, false}, errors::kWriteFailed},
      {"short write", {Op::Write, 2, EIO, true, false}, errors::kWriteFailed},
      {"truncate", {Op::Truncate, 1, EIO, false, false}, errors::kCutFailed},
  };
  const std::string full = expectedRecords(2000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult result = RunInChild([&] {
      SetQuietMessageBoxes(true);
      if (OpenUnit(units, 2, "other.txt", OpenStatus::Replace) != 0 || WriteTextRecord(units, 2, "kept") != 0) _exit(1);
      if (OpenUnit(units, 1, "out.txt", OpenStatus::Replace) != 0) _exit(1);
      // Armed after both opens, so the fault meets a call made while records are written and not
      // one made by opening.
      ArmFault(c.plan);
      int status = writeUntilFailure(2000);
      if (status != c.expected) _exit(2);
      // failRun ends the process, so this has to run in the child. Its exit status is 4, while 1
      // and 2 mark a step that went wrong before it.
      failRun(units, TestMessages(), UnitFailure(units, 1, status));
    });
    EXPECT_EQ(result.exitStatus, 4);
    std::string written = dir.read("out.txt");
    EXPECT_EQ(full.compare(0, written.size(), written), 0) << "not a prefix of the full output";
    // A failed cut comes before any record reaches the file, so that case has no minimum length.
    // With the second write call failing, the first buffer must already be there.
    if (c.plan.op != Op::Truncate) {
      EXPECT_GE(written.size(), kWriteBufferBytes);
    }
    EXPECT_EQ(dir.read("other.txt"), "kept\r\n");   // the other unit was closed and written out
  }
}

TEST_F(UnitsTest, FailedCloseIsReportedAndTheUnitIsGone) {
  ASSERT_EQ(OpenUnit(units, 1, "out.txt", OpenStatus::Replace), 0);
  ASSERT_EQ(WriteTextRecord(units, 1, "x"), 0);
  ArmFault({Op::Close, 1, EIO, false, false});
  EXPECT_EQ(CloseUnit(units, 1), errors::kCloseFailed);
  EXPECT_FALSE(UnitConnected(units, 1));
  EXPECT_EQ(dir.read("out.txt"), "x\r\n");
  // The unit is no longer connected, yet its file name and the system's error must still be
  // available for the diagnostic.
  Failure failure = UnitFailure(units, 1, errors::kCloseFailed);
  EXPECT_TRUE(failure.unitKnown);
  EXPECT_STREQ(failure.fileName, "out.txt");
  EXPECT_EQ(failure.osError, EIO);
}

TEST_F(UnitsTest, PersistentFaultsStillDisconnectEveryUnit) {
  for (int unit = 1; unit <= 5; ++unit) {
    std::string name = std::to_string(unit);
    name += ".txt";
    ASSERT_EQ(OpenUnit(units, unit, name.c_str(), OpenStatus::Replace), 0);
    ASSERT_EQ(WriteTextRecord(units, unit, "r"), 0);
  }
  // The last flag keeps the fault in force after the first failing call, so none of the five
  // buffered records can be written out.
  ArmFault({Op::Write, 1, EIO, false, true});
  EXPECT_EQ(CloseAllUnits(units), errors::kWriteFailed);
  // Closing must go on past a failure and still return it; stopping at the first one would leave
  // four units connected.
  EXPECT_EQ(MostRecentUnitNumber(units), kNoUnit);
}

// What a stream of fixed-size records leaves: the file's bytes, its write calls, the records
// begun and the status, after the records go in one by one or in runs of the given lengths.
struct StreamOutcome {
  int status = 0;
  std::string bytes;
  std::vector<std::pair<int64_t, size_t>> writes;
  int64_t recordsBegun = 0;
  int64_t nextOffset = 0;
};

// An empty runs list means one WriteTextRecord per record; otherwise AppendRecords takes runs
// whose lengths repeat in turn, so {1, 500, 3} gives 1, 500, 3, 1 and so on. Since the function
// returns a value, it can use only the EXPECT macros: the ASSERT ones return without one.
StreamOutcome streamRecords(const ScratchDir& dir, const std::string& records, int64_t recordBytes,
                            const std::vector<int64_t>& runs, const FaultPlan& fault) {
  StreamOutcome outcome;
  EXPECT_EQ(OpenUnit(units, 4, "stream.txt", OpenStatus::Replace), 0);
  EXPECT_EQ(WriteTextRecord(units, 4, "head"), 0);   // the runs start inside a buffer
  RecordWriteCalls(true);
  ArmFault(fault);
  const int64_t recordCount = int64_t(records.size()) / recordBytes;
  const auto* at = reinterpret_cast<const unsigned char*>(records.data());
  int64_t done = 0;
  for (size_t runIndex = 0; done < recordCount && outcome.status == 0; ++runIndex) {
    int64_t length = runs.empty() ? 1 : runs[runIndex % runs.size()];
    // The last run is cut to what is left, so a length of 100000 hands over the whole stream in
    // one call.
    if (length > recordCount - done) length = recordCount - done;
    if (runs.empty()) {
      // recordBytes counts the line end, which WriteTextRecord adds itself, so it gets two bytes
      // less. AppendRecords takes the records with their line ends already in place.
      outcome.status = WriteTextRecord(units, 4, records.c_str() + done * recordBytes,
                                       size_t(recordBytes - 2));
    } else {
      outcome.status = AppendRecords(units, 4, at + done * recordBytes, length, recordBytes);
    }
    done += length;
  }
  DisarmFaults();
  // Copied before the unit is closed, so the calls listed are those made while streaming; the last
  // partly filled buffer goes out later and shows only in the file's bytes.
  for (const WriteCall& call : RecordedWriteCalls()) outcome.writes.push_back({call.offset, call.byteCount});
  RecordWriteCalls(false);
  outcome.recordsBegun = UnitFailure(units, 4, 0).recordNumber;
  RecordPlace place;
  // The record count is asked for in two ways, and they must agree even after a failed write.
  EXPECT_EQ(NextRecordPlace(units, 4, place), 0);
  EXPECT_EQ(place.recordsBegun, outcome.recordsBegun);
  outcome.nextOffset = place.fileOffset;
  (void)CloseAllUnits(units);
  outcome.bytes = dir.read("stream.txt");
  return outcome;
}

TEST_F(UnitsTest, RecordRunsWriteTheBuffersOfRecordsWrittenOneByOne) {
  for (int64_t recordBytes : {int64_t(30), int64_t(41), int64_t(8192), int64_t(9000)}) {
    std::string records;
    // Five buffers' worth of records, so that a third write call exists for the faults below to
    // hit.
    for (int64_t record = 0; records.size() < 5 * kWriteBufferBytes; ++record) {
      std::string body(size_t(recordBytes - 2), char('a' + record % 26));
      records += body + "\r\n";
    }
    const std::vector<std::vector<int64_t>> runLengths = {{1}, {7}, {1, 500, 3}, {100000}};
    // The run without a fault comes first because its number of write calls decides where the last
    // fault is placed.
    const StreamOutcome single = streamRecords(dir, records, recordBytes, {}, FaultPlan{});
    ASSERT_EQ(single.status, 0);
    // Faults of the third and the last write calls, whole or cut short.
    const FaultPlan faults[] = {FaultPlan{},
                                {Op::Write, 3, EIO, false, false},
                                {Op::Write, 3, ENOSPC, true, false},
                                {Op::Write, int(single.writes.size()), EIO, false, false}};
    for (const FaultPlan& fault : faults) {
      // Each fault has its own reference, written one by one under that same fault, since a
      // failure changes the bytes, the counts and the calls.
      const StreamOutcome one = streamRecords(dir, records, recordBytes, {}, fault);
      for (const std::vector<int64_t>& runs : runLengths) {
        SCOPED_TRACE("record " + std::to_string(recordBytes) + ", fault at call " +
                     std::to_string(fault.failOnCall) + ", runs of " + std::to_string(runs[0]));
        const StreamOutcome inRuns = streamRecords(dir, records, recordBytes, runs, fault);
        EXPECT_EQ(inRuns.status, one.status);
        // Equal offsets and sizes mean a run has to break its buffers at the same records as
        // single writes do, wherever the run itself starts or ends.
        EXPECT_EQ(inRuns.writes, one.writes);
        // After a failure in the middle of a run, only the records begun up to that point may
        // count, not the full length of the run.
        EXPECT_EQ(inRuns.recordsBegun, one.recordsBegun);
        EXPECT_EQ(inRuns.nextOffset, one.nextOffset);
        EXPECT_TRUE(inRuns.bytes == one.bytes);
      }
    }
  }
}

TEST_F(UnitsTest, OnlyConnectedPlainFileUnitsTakeRecordRuns) {
  RecordPlace place;
  EXPECT_EQ(NextRecordPlace(units, 4, place), errors::kUnitNotConnected);
  // The console unit gets the same number as a unit that was never opened.
  EXPECT_EQ(NextRecordPlace(units, kConsoleOutputUnit, place), errors::kUnitNotConnected);
  const unsigned char record[] = {'x', '\r', '\n'};
  EXPECT_EQ(AppendRecords(units, 4, record, 1, 3), errors::kUnitNotConnected);
  ASSERT_EQ(OpenUnit(units, 4, "stream.txt", OpenStatus::Replace), 0);
  ASSERT_EQ(NextRecordPlace(units, 4, place), 0);
  EXPECT_EQ(place.fileOffset, 0);
  EXPECT_EQ(place.recordsBegun, 0);
  ASSERT_EQ(AppendRecords(units, 4, record, 1, 3), 0);
  ASSERT_EQ(WriteTextRecord(units, 4, "y"), 0);   // records one by one go on after a run
  ASSERT_EQ(NextRecordPlace(units, 4, place), 0);
  // Two records of three bytes each, "x\r\n" and "y\r\n". The place is asked for before the close,
  // so it has to include records still waiting in the buffer.
  EXPECT_EQ(place.fileOffset, 6);
  EXPECT_EQ(place.recordsBegun, 2);
  ASSERT_EQ(CloseUnit(units, 4), 0);
  EXPECT_EQ(dir.read("stream.txt"), "x\r\ny\r\n");
}

}  // namespace

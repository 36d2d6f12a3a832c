// Free-form reading: records, the value search, numbers by the system's conversion, names, and
// the console input, each case given as input bytes and the statements that read them.
#include "textio/free_form_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <unistd.h>

#include "support/fake_platform.h"
#include "support/scratch_dir.h"
#include "textio/error_numbers.h"
#include "support/test_run.h"

// The units these tests drive, as one run holds them.
static Units& units = TestUnits();

namespace {

constexpr int32_t kTestUnit = 20;
constexpr int32_t kUnsetInteger = 777777;
constexpr float kUnsetReal = -777.0f;

std::string renderReal(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", double(value));
  return text;
}

// Runs the statements of items ("i" integer, "r" real, "n" name, "|" between statements) on the
// unit and renders what every item holds: "-" for an item left unchanged, names in quotes with
// their padding. The first failure ends the text as "E<number> R<record> C<position>".
std::string runStatements(int32_t unitNumber, const std::string& items) {
  std::string result;
  size_t start = 0;
  for (;;) {
    size_t stop = items.find('|', start);
    std::string statementItems = items.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    if (start != 0) result += "| ";
    FreeFormRead statement;
    int status = begin(units, statement, unitNumber);
    for (size_t index = 0; status == 0 && index < statementItems.size(); ++index) {
      if (statementItems[index] == 'i') {
        int32_t value = kUnsetInteger;
        status = readInteger(statement, value);
        if (status == 0) result += value == kUnsetInteger ? "-" : std::to_string(value);
      } else if (statementItems[index] == 'r') {
        float value = kUnsetReal;
        status = readReal(statement, value);
        if (status == 0) result += value == kUnsetReal ? "-" : renderReal(value);
      } else {
        char name[kNameCharacters];
        std::memset(name, '#', sizeof name);
        status = readName(statement, name);
        if (status == 0 && name[0] == '#') result += '-';
        if (status == 0 && name[0] != '#') result.append("'").append(name, sizeof name).append("'");
      }
      if (status == 0) result += ' ';
    }
    if (status == 0) status = finish(statement);
    if (status != 0) {
      const int64_t recordCount = UnitFailure(units, unitNumber, status).recordNumber;
      EndStatement(units);
      return result + "E" + std::to_string(status) + " R" + std::to_string(recordCount) + " C" +
             std::to_string(statement.failureColumn);
    }
    if (stop == std::string::npos) break;
    start = stop + 1;
  }
  while (!result.empty() && result.back() == ' ') result.pop_back();
  return result;
}

// The same on a file holding bytes.
std::string readFile(const std::string& bytes, const std::string& items) {
  ScratchDir dir;
  dir.write("in.txt", bytes);
  if (int status = OpenUnit(units, kTestUnit, "in.txt", OpenStatus::Old); status != 0) return "open " + std::to_string(status);
  std::string result = runStatements(kTestUnit, items);
  (void)CloseUnit(units, kTestUnit);
  return result;
}

struct ReadCase {
  const char* bytes;
  const char* items;
  const char* expected;
};

void runCases(const ReadCase* cases, size_t caseCount) {
  for (size_t index = 0; index < caseCount; ++index) {
    const ReadCase& c = cases[index];
    SCOPED_TRACE(testing::Message() << "input \"" << c.bytes << "\" items " << c.items);
    EXPECT_EQ(readFile(c.bytes, c.items), c.expected);
  }
}

uint32_t bitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

}  // namespace

TEST(FreeFormReaderTest, IntegersTruncateAndStayInRange) {
  const ReadCase cases[] = {
      {"12\r\n", "i", "12"},
      {"12.9 -0.5 1e9\r\n", "iii", "12 0 1000000000"},
      {"7.9 -7.9 1E3 2.5D1 +4\r\n", "iiiii", "7 -7 1000 25 4"},
      {"2147483647 -2147483648 -2147483647.9\r\n", "iii", "2147483647 -2147483648 -2147483647"},
      {"-2147483648.5\r\n", "i", "E16557 R1 C14"},
      {"2147483648\r\n", "i", "E16557 R1 C11"},
      {"2147483647.5\r\n", "i", "E16557 R1 C13"},
      {"-2147483649\r\n", "i", "E16557 R1 C12"},
      {"1e10 5\r\n", "ii", "E16557 R1 C5"},
  };
  runCases(cases, std::size(cases));
}

TEST(FreeFormReaderTest, RealsTakeEveryMantissaAndExponentForm) {
  const ReadCase cases[] = {
      {"1.5 1.5E0 15D-1 0.15e+1 .15E1 +1.5 15.-1 15d-01\r\n", "rrrrrrrr",
       "1.5 1.5 1.5 1.5 1.5 1.5 1.5 1.5"},
      {"1.0E 1e39 1e-50 -1e39 1.5-3 2.5+2 4.0e-\r\n", "rrrrrrr", "1 inf 0 -inf 0.00150000001 250 4"},
      {"-0 1e-45 3.4028235e38\r\n", "rrr", "-0 1.40129846e-45 3.40282347e+38"},
      // A zero mantissa is zero however large its exponent (0 times an infinite power is not).
      {"0e400 -0e400 0e-400 0.000e999\r\n", "rrrr", "0 -0 0 0"},
      {"123456789012345678901234567890\r\n", "r", "1.23456789e+29"},
      {"+0000000000000000000000000001.5 -0000000000000000000000000001.5\r\n", "rr", "1.5 -1.5"},
      {"+00000000000000000000000000001.5\r\n", "r", "E22640 R1 C32"},
  };
  runCases(cases, std::size(cases));
}

TEST(FreeFormReaderTest, MalformedNumbersEndTheStatementAtTheOffendingCharacter) {
  const ReadCase cases[] = {
      {"1.5x\r\n", "r", "E22639 R1 C4"},
      {"1.2.3\r\n", "r", "E22639 R1 C4"},
      {"12abc\r\n", "i", "E22639 R1 C3"},
      {"2.0Q1\r\n", "r", "E22639 R1 C4"},
      {"1.0Ex\r\n", "r", "E22639 R1 C5"},
      {"x\r\n", "i", "E22640 R1 C1"},
      {"-\r\n", "r", "E22640 R1 C2"},
      {"  .E5\r\n", "r", "E22640 R1 C4"},
      {"'5'\r\n", "i", "E22640 R1 C1"},
      {"1234567890123456789012345678901\r\n", "r", "E22640 R1 C31"},
      {"-123456789012345678901234567890\r\n", "r", "E22640 R1 C31"},
      {"1234567890.123456789012345678901\r\n", "r", "E22640 R1 C32"},
      {"1234567890123456789012345678901\r\n", "n", "E22640 R1 C31"},
  };
  runCases(cases, std::size(cases));
}

TEST(FreeFormReaderTest, NullsSlashesAndRepeatCounts) {
  const ReadCase cases[] = {
      {"1,,3\r\n", "iii", "1 - 3"},
      {",5\r\n", "ii", "- 5"},
      {"1 , 3\r\n", "ii", "1 3"},
      {"1,\r\n2\r\n", "ii", "1 2"},
      {"4 5 /\r\n", "iiii", "4 5 - -"},
      {"4/5\r\n", "ii", "4 -"},
      {"/ 1\r\n2\r\n", "i|i", "- | 2"},
      {"3*2.5\r\n", "rrr", "2.5 2.5 2.5"},
      {"2*\r\n", "ii", "- -"},
      {"2*,7\r\n", "iii", "- - 7"},
      {"2* 7\r\n", "iii", "- - 7"},
      {"2*7.5 8\r\n", "iri", "7 7.5 8"},
      {"3*4\r\n9\r\n", "ii|i", "4 4 | 9"},
      {"2*x.msh 1\r\n", "nni", "'x.msh          ' 'x.msh          ' 1"},
      {"2*'a b'\r\n", "nn", "'a b            ' 'a b            '"},
      {"0*1\r\n", "i", "E22653 R1 C2"},
      {"00*1\r\n", "n", "E22653 R1 C3"},
      {"2*abc\r\n", "ni", "'abc            ' E22653 R1 C6"},
      {"2*5\r\n", "in", "5 E22653 R1 C4"},
      {"2*3*4\r\n", "i", "E22639 R1 C4"},
      {"+2*3\r\n", "i", "E22639 R1 C3"},
  };
  runCases(cases, std::size(cases));
}

TEST(FreeFormReaderTest, RecordsEndAtCarriageReturnsAndStatementsStartOnNewRecords) {
  const ReadCase cases[] = {
      {"7 8 9\r\n10\r\n", "i|i", "7 | 10"},
      {"1\r\n\r\n  \t \r\n2\r\n\r\n\r\n3\r\n", "iii", "1 2 3"},
      {"5\r\n6", "i|i", "5 | 6"},
      {"5\r\n6", "i|i|i", "5 | 6 | E18525 R2 C0"},
      {"5\r\n", "ii", "5 E18525 R1 C0"},
      // The byte after a CR goes unread, whatever it is.
      {"1\r92\r\n", "i|i", "1 | 2"},
      {"1\r\r\r\n3\r\n", "i|i", "1 | 3"},
      // A lone LF is an ordinary byte in a file; the statement's end runs on to the next CR.
      {"5\n6\n", "i", "E22639 R1 C2"},
      {"5 x\ny\r\n7\r\n", "i|i", "5 | 7"},
      // 0x1A ends the file, even inside a record.
      {"5\r\n\x1A" "6\r\n", "i|i", "5 | E18525 R1 C0"},
      {"5 6\x1A 7\r\n", "iii", "5 6 E18525 R1 C0"},
      // A statement with no items passes over exactly one record.
      {"1\r\n2\r\n", "|i", "| 2"},
      {"\r\n\r\n3\r\n", "||i", "| | 3"},
      {"", "|", "E18525 R0 C0"},
      {"", "i", "E18525 R0 C0"},
  };
  runCases(cases, std::size(cases));
}

TEST(FreeFormReaderTest, NamesQuotedUnquotedAndCut) {
  const ReadCase cases[] = {
      {"field_data_file.txt\r\n", "n", "'field_data_file'"},
      {"abc\r\n", "n", "'abc            '"},
      {"'my file'\r\n", "n", "'my file        '"},
      {"'it''s' \"say \"\"hi\"\"\"\r\n", "nn", "'it's           ' 'say \"hi\"       '"},
      {"\"it's\"\r\n", "n", "'it's           '"},
      {"a,b\r\n", "nn", "'a              ' 'b              '"},
      {"a/b\r\n", "nn", "'a              ' -"},
      {"3dmesh.msh 12'ab' a'b\r\n", "nnn", "'3dmesh.msh     ' '12'ab'         ' 'a'b            '"},
      {"'a, b/c'\r\n", "n", "'a, b/c         '"},
      {"''\r\n", "n", "'               '"},
      {"'ab\r\ncd'\r\n", "n", "'abcd           '"},
      {"'abcdefghijklmnopqrst' 4\r\n", "ni", "'abcdefghijklmno' 4"},
      {"'abc'x\r\n", "n", "E22639 R1 C6"},
      {"'ab\r\ncd", "n", "E18525 R2 C0"},
      {"'ab", "n", "E18525 R1 C0"},
  };
  runCases(cases, std::size(cases));
}

// These texts lie so close to the midpoint between two floats that rounding M / 10^k to double
// lands on the midpoint, which then ties to even; correct rounding would go up. The stored bits
// are those of the system's rule.
TEST(FreeFormReaderTest, ConversionFollowsTheSystemRuleWhereCorrectRoundingDiffers) {
  struct Case {
    const char* text;
    uint32_t bits;
  };
  const Case cases[] = {
      {"339.26246643066407", 0x43a9a198},            // correctly rounded: 0x43a9a199
      {"0.019638680852949620", 0x3ca0e14c},          // 0x3ca0e14d
      {"2.8922201395034790040", 0x40391a22},         // 0x40391a23
      {"15.011414051055908204", 0x41702ec0},         // 0x41702ec1
      {"4619.409423828125000000001", 0x45905b46},    // 0x45905b47
      {"0.4816159158945083618164063", 0x3ef6965c},   // 0x3ef6965d
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ScratchDir dir;
    dir.write("in.txt", std::string(c.text) + "\r\n");
    ASSERT_EQ(OpenUnit(units, kTestUnit, "in.txt", OpenStatus::Old), 0);
    FreeFormRead statement;
    float value = 0;
    ASSERT_EQ(begin(units, statement, kTestUnit), 0);
    EXPECT_EQ(readReal(statement, value), 0);
    EXPECT_EQ(finish(statement), 0);
    EXPECT_EQ(bitsOf(value), c.bits);
    (void)CloseUnit(units, kTestUnit);
    EndStatement(units);
  }
}

// Many records across many buffer loads: values and CR LF pairs split by the 8192-byte loads,
// the record count and the failure position far into the file.
TEST(FreeFormReaderTest, LongFilesReadAcrossBufferLoads) {
  std::string bytes;
  const int recordCount = 6000;
  for (int recordNumber = 1; recordNumber <= recordCount; ++recordNumber)
    bytes += std::string(size_t(recordNumber % 7), ' ') + std::to_string(recordNumber) + ".25\r\n";
  bytes += "   1.5x\r\n";
  ScratchDir dir;
  dir.write("in.txt", bytes);
  ASSERT_EQ(OpenUnit(units, kTestUnit, "in.txt", OpenStatus::Old), 0);
  for (int recordNumber = 1; recordNumber <= recordCount; ++recordNumber) {
    FreeFormRead statement;
    float value = 0;
    ASSERT_EQ(begin(units, statement, kTestUnit), 0);
    ASSERT_EQ(readReal(statement, value), 0) << recordNumber;
    ASSERT_EQ(finish(statement), 0);
    ASSERT_EQ(value, float(recordNumber) + 0.25f) << recordNumber;
  }
  FreeFormRead statement;
  float value = 0;
  ASSERT_EQ(begin(units, statement, kTestUnit), 0);
  EXPECT_EQ(readReal(statement, value), errors::kNoSeparator);
  EXPECT_EQ(UnitFailure(units, kTestUnit, errors::kNoSeparator).recordNumber, recordCount + 1);
  EXPECT_EQ(statement.failureColumn, 7);
  EndStatement(units);
  (void)CloseUnit(units, kTestUnit);

  // A record far longer than the buffer is one record.
  EXPECT_EQ(readFile(std::string(20000, ' ') + "42 " + std::string(20000, 'x') + "\r\n7\r\n", "i|i"), "42 | 7");
}

// A number cut by the end of an 8192-byte load is read as if the bytes were one run, its faults
// placed at their column; exponent digits may run on over several loads.
TEST(FreeFormReaderTest, NumbersCutByALoadOrLongerThanOne) {
  const std::string blanks(8190, ' ');
  const std::string zeros(9000, '0');
  const struct {
    std::string bytes;
    const char* items;
    const char* expected;
  } cases[] = {
      {blanks + "12.5 7\r\n", "rr", "12.5 7"},
      {blanks + "12.5x\r\n", "r", "E22639 R1 C8195"},
      {blanks + " -\r\n", "r", "E22640 R1 C8193"},
      {blanks + "1234567890123456789012345678901\r\n", "r", "E22640 R1 C8221"},
      {blanks + "3*2.5\r\n", "rrr", "2.5 2.5 2.5"},
      {blanks + "2.5", "r|r", "2.5 | E18525 R1 C0"},
      {"1e" + zeros + "1\r\n", "r", "10"},
      {"1e-" + zeros + "1 2\r\n", "rr", "0.100000001 2"},
      {"1e" + zeros + "1x\r\n", "r", "E22639 R1 C9004"},
      {"1e" + zeros + zeros + "1", "r|r", "10 | E18525 R1 C0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    EXPECT_EQ(readFile(c.bytes, c.items), c.expected);
  }
  // The load that should bring the rest of the number fails: the failure stands after the last
  // byte loaded.
  ScratchDir dir;
  dir.write("in.txt", blanks + "12.5\r\n");
  ASSERT_EQ(OpenUnit(units, kTestUnit, "in.txt", OpenStatus::Old), 0);
  ArmFault({.op = Op::Read, .failOnCall = 2, .osError = EIO});
  FreeFormRead statement;
  float value = 0;
  ASSERT_EQ(begin(units, statement, kTestUnit), 0);
  EXPECT_EQ(readReal(statement, value), errors::kReadFailed);
  EXPECT_EQ(statement.failureColumn, 8192);
  DisarmFaults();
  EndStatement(units);
  (void)CloseUnit(units, kTestUnit);
}

TEST(FreeFormReaderTest, ReadFailureKeepsTheSystemReason) {
  for (int failingLoad : {1, 2}) {
    SCOPED_TRACE(failingLoad);
    ScratchDir dir;
    dir.write("in.txt", std::string(9000, ' ') + "1\r\n");
    ASSERT_EQ(OpenUnit(units, kTestUnit, "in.txt", OpenStatus::Old), 0);
    ArmFault({.op = Op::Read, .failOnCall = failingLoad, .osError = EIO});
    FreeFormRead statement;
    int32_t value = 0;
    ASSERT_EQ(begin(units, statement, kTestUnit), 0);
    EXPECT_EQ(readInteger(statement, value), errors::kReadFailed);
    EXPECT_EQ(UnitFailure(units, kTestUnit, errors::kReadFailed).osError, EIO);
    DisarmFaults();
    EndStatement(units);
    (void)CloseUnit(units, kTestUnit);
  }
}

// A console line that the system cannot hand over in its code page for names is no failure of
// the system's: it has its own number, which the diagnostic shows as 202.
TEST(FreeFormReaderTest, AnUnrepresentableTypedCharacterIsItsOwnFailure) {
  ScratchDir dir;
  dir.write("in.txt", "esfera.txt\r\n");
  ASSERT_EQ(OpenUnit(units, kTestUnit, "in.txt", OpenStatus::Old), 0);
  ArmFault({.op = Op::Read, .failOnCall = 1, .osError = platform::kUnrepresentableInput});
  FreeFormRead statement;
  char name[kNameCharacters];
  ASSERT_EQ(begin(units, statement, kTestUnit), 0);
  EXPECT_EQ(readName(statement, name), errors::kUnrepresentableInput);
  EXPECT_EQ(errors::ShownNumber(errors::kUnrepresentableInput), 202);
  DisarmFaults();
  EndStatement(units);
  (void)CloseUnit(units, kTestUnit);
}

TEST(FreeFormReaderTest, BeginRefusesUnconnectedUnitsAndASecondStatement) {
  FreeFormRead statement;
  EXPECT_EQ(begin(units, statement, 33), errors::kUnitNotConnected);
  EXPECT_EQ(begin(units, statement, 40000), errors::kUnitOutOfRange);
  ScratchDir dir;
  dir.write("in.txt", "1\r\n");
  ASSERT_EQ(OpenUnit(units, kTestUnit, "in.txt", OpenStatus::Old), 0);
  ASSERT_EQ(begin(units, statement, kTestUnit), 0);
  FreeFormRead second;
  EXPECT_EQ(begin(units, second, kTestUnit), errors::kStatementInProgress);
  EXPECT_EQ(OpenUnit(units, kTestUnit + 1, "in.txt", OpenStatus::Old), errors::kStatementInProgress);
  EXPECT_EQ(finish(statement), 0);
  (void)CloseUnit(units, kTestUnit);
}

// The console input is standard input; each case runs in a child whose standard input is a pipe
// holding the bytes, and reports what the statements read on its standard error.
static void readConsoleInChild(const std::string& bytes, const std::string& items) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) _exit(2);
  if (write(pipeEnds[1], bytes.data(), bytes.size()) != ssize_t(bytes.size())) _exit(2);
  close(pipeEnds[1]);
  dup2(pipeEnds[0], STDIN_FILENO);
  std::string result = runStatements(kConsoleInputUnit, items);
  std::fprintf(stderr, "[%s]", result.c_str());
  _exit(0);
}

TEST(FreeFormReaderDeathTest, ConsoleLinesEndWithLineFeedAndEmptyLinesArePassedOver) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ReadCase cases[] = {
      {"data.txt extra\n", "n", "\\['data.txt       '\\]"},
      {"\n\n   \nabc\n", "n", "\\['abc            '\\]"},
      {"abc\r\n", "n", "\\['abc            '\\]"},
      {"1\n2\n", "i|i", "\\[1 \\| 2\\]"},
      {"a\x1A" "b\n", "n", "\\['a\x1A" "b            '\\]"},
      {"abc\n", "n|n", "\\['abc            ' \\| E18525 R1 C0\\]"},
      {"", "n", "\\[E18525 R0 C0\\]"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EXIT(readConsoleInChild(c.bytes, c.items), testing::ExitedWithCode(0), std::string("^") + c.expected + "$");
  }
}

// On a terminal each read returns one line, and an end of input (Ctrl-D) ends only the statement
// that meets it: the next statement asks for a new line.
static void readTerminalInChild() {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(3);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  if (slave < 0) _exit(3);
  const char typed[] = "\n7 8\n\x04" "xyz\n";
  if (write(master, typed, sizeof typed - 1) != ssize_t(sizeof typed - 1)) _exit(3);
  dup2(slave, STDIN_FILENO);
  std::string result = runStatements(kConsoleInputUnit, "i|n");
  result += " / " + runStatements(kConsoleInputUnit, "n");
  std::fprintf(stderr, "[%s]", result.c_str());
  _exit(0);
}

TEST(FreeFormReaderDeathTest, TerminalEndOfInputIsForgottenAtTheNextStatement) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (access("/dev/ptmx", R_OK | W_OK) != 0) GTEST_SKIP() << "no pseudo-terminals here";
  EXPECT_EXIT(readTerminalInChild(), testing::ExitedWithCode(0),
              "^\\[7 \\| E18525 R2 C0 / 'xyz            '\\]$");
}

// readRealRecords against the same statements made one by one: the values (bit for bit, nulls
// left alone), the status, the record count, the failure position and where the next statement
// starts must all agree. The files mix plain records (the ones read straight from the buffer)
// with every form that must fall back, at random places relative to the 8192-byte loads.
namespace {

using namespace std::string_literals;

constexpr float kUntouched = -999.0f;

struct RecordsOutcome {
  int status = 0;
  int64_t recordCount = 0;
  int64_t failurePosition = 0;
  std::vector<uint32_t> bits;
  std::string after;   // what a statement of two names reads next, or its failure

  bool operator==(const RecordsOutcome&) const = default;
};

std::string describe(const RecordsOutcome& outcome) {
  std::string text = "status ";
  text += std::to_string(outcome.status);
  text += " R";
  text += std::to_string(outcome.recordCount);
  text += " C";
  text += std::to_string(outcome.failurePosition);
  text += " after [";
  text += outcome.after;
  text += "] values";
  for (uint32_t bits : outcome.bits) {
    text += ' ';
    text += std::to_string(bits);
  }
  return text;
}

void PrintTo(const RecordsOutcome& outcome, std::ostream* stream) { *stream << describe(outcome); }

RecordsOutcome readRecords(const std::string& bytes, int64_t count, bool batched, int failingLoad = 0) {
  ScratchDir dir;
  dir.write("in.txt", bytes);
  RecordsOutcome outcome;
  if (OpenUnit(units, kTestUnit, "in.txt", OpenStatus::Old) != 0) {
    outcome.status = -1;
    return outcome;
  }
  if (failingLoad != 0) ArmFault({.op = Op::Read, .failOnCall = failingLoad, .osError = EIO});
  std::vector<float> values(size_t(count), kUntouched);
  FreeFormRead statement;
  if (batched) {
    outcome.status = readRealRecords(units, statement, kTestUnit, values.data(), count);
  } else {
    for (int64_t index = 0; outcome.status == 0 && index < count; ++index) {
      statement = FreeFormRead{};
      outcome.status = begin(units, statement, kTestUnit);
      if (outcome.status == 0) outcome.status = readReal(statement, values[size_t(index)]);
      if (outcome.status == 0) outcome.status = finish(statement);
    }
  }
  DisarmFaults();
  outcome.recordCount = UnitFailure(units, kTestUnit, 0).recordNumber;
  outcome.failurePosition = statement.failureColumn;
  for (float value : values) outcome.bits.push_back(bitsOf(value));
  EndStatement(units);
  if (outcome.status == 0) outcome.after = runStatements(kTestUnit, "nn");
  (void)CloseUnit(units, kTestUnit);
  return outcome;
}

// A small deterministic generator, so that a failing case can be replayed from its seed.
struct Random {
  uint64_t state;
  uint32_t next() {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return uint32_t(state >> 33);
  }
  uint32_t below(uint32_t bound) { return next() % bound; }
  std::string digits(uint32_t count) {
    std::string text;
    for (uint32_t index = 0; index < count; ++index) text += char('0' + below(10));
    return text;
  }
};

// One plain number, with a few digits more or less than usual now and then.
std::string plainNumber(Random& random) {
  std::string text;
  if (uint32_t sign = random.below(4); sign == 1) text += '-';
  else if (sign == 2) text += '+';
  const uint32_t width = random.below(16) == 0 ? random.below(24) : random.below(9);
  text += random.digits(width);
  if (random.below(4) != 0) text += "." + random.digits(random.below(16) == 0 ? random.below(24) : random.below(9));
  switch (random.below(10)) {
    case 0: text += "e" + std::to_string(int(random.below(90)) - 45); break;
    case 1: text += "D+" + random.digits(random.below(3)); break;
    case 2: text += "-" + random.digits(1 + random.below(2)); break;
    case 3: text += "E"; break;
    case 4: text += "e-" + random.digits(12); break;   // wraps as a 32-bit integer
    default: break;
  }
  return text;
}

// One record with its end: mostly plain, sometimes any of the forms the general path must take.
std::string randomRecord(Random& random) {
  static const std::string rare[] = {
      ","s, "/"s, " , 7"s, "3*1.5"s, "2*"s, "1*,"s, "'1.5'"s, "x"s, "1.5x"s, "1.5*2"s, "."s, "-"s, "+."s,
      "..5"s, "1.5\n"s, "\n"s, ""s, "   "s, "\t"s, "1.5\0"s, "\0"s, "1\x1a"s, "1e5e5"s, "-0"s, "0e999"s,
      "9007199254740993"s, "900719925474099.1"s, "1234567890123456789"s, "12345678901234567890"s,
      "000000000000000000000000000001"s,
  };
  std::string record = std::string(random.below(8) == 0 ? random.below(4) : 0, random.below(2) ? ' ' : '\t');
  if (random.below(12) == 0) {
    record += rare[random.below(uint32_t(std::size(rare)))];
  } else {
    record += plainNumber(random);
  }
  switch (random.below(14)) {
    case 0: record += " 2.5 junk"; break;
    case 1: record += ",,/"; break;
    case 2: record += "\t"; break;
    case 3: record += std::string(9000, ' ') + "long"; break;   // a record longer than one load
    case 4: record += "/ \0 \n"s; break;
    default: break;
  }
  switch (random.below(20)) {
    case 0: return record + "\r";             // the next record's first byte is dropped
    case 1: return record + "\r\r\n";
    case 2: return record + "\n";
    default: return record + "\r\n";
  }
}

void expectSameOutcome(const std::string& bytes, int64_t count, int failingLoad, const std::string& label) {
  SCOPED_TRACE(label);
  RecordsOutcome batched = readRecords(bytes, count, true, failingLoad);
  RecordsOutcome single = readRecords(bytes, count, false, failingLoad);
  EXPECT_EQ(batched, single);
}

}  // namespace

TEST(ReadRealRecordsTest, AgreesWithSingleStatementsOnRandomAndAdversarialRecords) {
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    Random random{seed};
    std::string bytes;
    const int recordCount = 500 + int(random.below(4000));
    for (int record = 0; record < recordCount; ++record) bytes += randomRecord(random);
    if (seed % 5 == 0) bytes.resize(bytes.size() - random.below(3));   // the last record cut short
    const int64_t count = recordCount - 2 + int64_t(random.below(5));   // sometimes past the end
    expectSameOutcome(bytes, count, 0, "seed " + std::to_string(seed));
  }
}

TEST(ReadRealRecordsTest, AgreesOnEdgesOfThePlainRecord) {
  const std::string plain = "0.5\r\n";
  const std::string fill = std::string(8192 - 3, ' ');   // puts what follows across the first load's end
  const struct {
    const char* label;
    std::string bytes;
    int64_t count;
  } cases[] = {
      {"a number split by the load", fill + "12.5\r\n" + plain, 2},
      {"CR and LF split by the load", std::string(8192 - 4, ' ') + "1.5\r\n" + plain, 2},
      {"the CR is the last byte", "1.5\r\n2.5\r", 2},
      {"the end of data ends the record", "1.5\r\n2.5", 2},
      {"no record left", "1.5\r\n", 2},
      {"a stop byte in the data", plain + "1.5\0\r\n"s + plain + "1.5 \0\r\n"s + plain, 5},
      {"0x1A ends the file inside a record", plain + "1.5 \x1a\r\n" + plain, 3},
      {"0x1A right after the CR", plain + "1.5\r\x1a" + plain, 3},
      {"the mantissa reaches 2^53", plain + "9007199254740992\r\n900719925474099.2e1\r\n" + plain, 4},
      // Beyond 2^53 the rounded double steps, not the exact integer, decide the single value.
      {"the double steps round differently", plain + "1000000018666487690\r\n" + plain, 3},
      {"a mantissa beyond 64 bits", plain + "18446744073709551621\r\n" + plain, 3},
      {"thirty mantissa characters and one more", "-00000000000000000000000000001\r\n0000000000000000000000000000001\r\n", 2},
      {"a repeated null", "2*\r\n" + plain, 2},
      {"a blank record goes on to the next", "   \r\n1.5\r\n" + plain, 2},
  };
  for (const auto& c : cases) expectSameOutcome(c.bytes, c.count, 0, c.label);
  // A load that fails part-way: the records read before it stay read, the failure is the same.
  for (int failingLoad : {1, 2, 3}) {
    std::string bytes;
    for (int record = 0; record < 3000; ++record) bytes += std::to_string(record) + ".25\r\n";
    expectSameOutcome(bytes, 3000, failingLoad, "load " + std::to_string(failingLoad) + " fails");
  }
}

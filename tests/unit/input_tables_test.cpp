// The case table and level list loaders: the layouts they accept, and the diagnostics that end
// the run when an input is short, malformed or unwalkable.
#include "conversion/input_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "platform/platform.h"
#include "support/scratch_dir.h"
#include "support/test_run.h"
#include "conversion/run.h"

// The units these tests drive, as one run holds them.
static Units& units = TestUnits();

namespace {

// A scratch directory holding the message file, so diagnostics have their texts.
class InputTablesTest : public testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style runs the test binary again for each death check, and that child repeats
    // SetUp and the test body up to its own EXPECT_EXIT. Files a child needs must therefore be
    // written before that point.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    dir.write("isomesh.msg", ReadWholeFile(ISOMESH_MESSAGE_FILE));
  }
  ScratchDir dir;
};

using InputTablesDeathTest = InputTablesTest;

// The shipped table as 256 rows of 16 numbers.
std::vector<std::vector<int>> shippedRows() {
  // std::stoi skips leading white space, line ends included, and counts it in used, so position
  // lands just behind each number: from " 8 3" the first call uses 2 characters and leaves " 3". A
  // file with too few numbers makes stoi throw.
  std::string text = ReadWholeFile(std::string(ISOMESH_SOURCE_DIR) + "/data/matcon.dat");
  std::vector<std::vector<int>> rows;
  size_t position = 0;
  while (rows.size() < kCaseRows) {
    std::vector<int> row;
    for (int entry = 0; entry < kCaseEntries; ++entry) {
      size_t used = 0;
      row.push_back(std::stoi(text.substr(position), &used));
      position += used;
    }
    rows.push_back(row);
  }
  return rows;
}

// Renders rows one per line, the entries joined by separator; the first rowCount rows only.
std::string renderRows(const std::vector<std::vector<int>>& rows, const char* separator, size_t rowCount = kCaseRows) {
  // Each rendered row ends in CR LF, the last one included, and callers cut the text by that rule.
  // rowCount must not exceed rows.size(), since the index is not checked.
  std::string text;
  for (size_t rowIndex = 0; rowIndex < rowCount; ++rowIndex) {
    for (int entry = 0; entry < kCaseEntries; ++entry) {
      if (entry > 0) text += separator;
      text += std::to_string(rows[rowIndex][size_t(entry)]);
    }
    text += "\r\n";
  }
  return text;
}

// Failures end the process; the box's text goes to standard error. Standard input is closed off
// so that the box never waits for a terminal.
void loadCaseTableInChild() {
  int nothing = open("/dev/null", O_RDONLY);
  dup2(nothing, STDIN_FILENO);
  static CaseTable table;
  Failure failure;
  // A failed load leaves through failRun, so _exit(0) is reached only after a successful load, and
  // its status 0 then fails an EXPECT_EXIT that waits for 4.
  if (LoadCaseTable(units, table, failure) != 0) failRun(units, TestMessages(), failure);
  _exit(0);
}

void loadLevelListInChild() {
  int nothing = open("/dev/null", O_RDONLY);
  dup2(nothing, STDIN_FILENO);
  LevelList levels;
  Failure failure;
  if (LoadLevelList(units, levels, failure) != 0) failRun(units, TestMessages(), failure);
  _exit(0);
}

std::string trimmedName(const char (&name)[kNameCharacters]) {
  // The field has no terminator, so its length is passed explicitly. For blanks only,
  // find_last_not_of gives npos, npos + 1 wraps to 0 and the result is empty. NUL characters are
  // not blanks and stay.
  std::string text(name, kNameCharacters);
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

}  // namespace

TEST_F(InputTablesTest, CaseTableReadsTheSameInEveryLayout) {
  const std::vector<std::vector<int>> rows = shippedRows();
  std::string eightAndEight;
  std::string seventeenValues;
  std::string fourPointSeven;
  for (const std::vector<int>& row : rows) {
    for (int entry = 0; entry < kCaseEntries; ++entry) {
      std::string value = std::to_string(row[size_t(entry)]);
      eightAndEight += value + (entry == 7 ? "\r\n" : entry == 15 ? "\r\n" : " ");
      seventeenValues += value + " ";
      // The fraction must be cut off, not rounded: 4.7 has to load as 4, where rounding would give
      // 5.
      fourPointSeven += (row[size_t(entry)] == 4 ? std::string("4.7") : value) + ",";
    }
    // If the rest of a record were not dropped after 16 entries, this 99 would become the next
    // row's first entry.
    seventeenValues += "99\r\n";
    fourPointSeven += "\r\n";
  }
  struct Layout {
    const char* what;
    std::string text;
  };
  // The non-numeric text behind row 256 shows that reading stops with that row. The last layout
  // loses its final CR LF, so row 256 is closed by the end of the file.
  const Layout layouts[] = {
      {"one line per row", renderRows(rows, " ")},
      {"two lines of eight", eightAndEight},
      {"a 17th value on every line", seventeenValues},
      {"lines after row 256", renderRows(rows, " ") + "13 13 13\r\nnot a row\r\n"},
      {"4 written as 4.7, comma separated", fourPointSeven},
      {"no line end after row 256", renderRows(rows, "\t").substr(0, renderRows(rows, "\t").size() - 2)},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    dir.write("matcon.dat", layout.text);
    CaseTable table;
    Failure failure;
    ASSERT_EQ(LoadCaseTable(units, table, failure), 0);
    for (int rowIndex = 0; rowIndex < kCaseRows; ++rowIndex)
      for (int entry = 0; entry < kCaseEntries; ++entry)
        ASSERT_EQ(table.entries[rowIndex][entry], rows[size_t(rowIndex)][size_t(entry)]) << rowIndex << " " << entry;
    EXPECT_FALSE(UnitConnected(units, kCaseTableUnit));   // unit 10 is free again
  }
}

TEST_F(InputTablesTest, EdgeEndsJoinTheCornersOfEachEdgeLowerFirst) {
  EdgeEnds edges;
  FillEdgeEnds(edges);
  // Corners count from 1. Edges 1 to 4 go round corners 1 to 4, edges 5 to 8 round corners 5 to 8,
  // and edges 9 to 12 join corner k to k + 4. Edge 4 shows the order rule: {1, 4}, not {4, 1}.
  const int32_t expected[kEdgeCount][2] = {{1, 2}, {2, 3}, {3, 4}, {1, 4}, {5, 6}, {6, 7},
                                           {7, 8}, {5, 8}, {1, 5}, {2, 6}, {3, 7}, {4, 8}};
  for (int edgeIndex = 0; edgeIndex < kEdgeCount; ++edgeIndex) {
    EXPECT_EQ(edges.corners[edgeIndex][0], expected[edgeIndex][0]) << edgeIndex + 1;
    EXPECT_EQ(edges.corners[edgeIndex][1], expected[edgeIndex][1]) << edgeIndex + 1;
  }
}

TEST_F(InputTablesDeathTest, CaseTableFailuresEndTheRunOnUnit10) {
  std::vector<std::vector<int>> rows = shippedRows();
  struct Case {
    const char* what;
    std::string text;
    const char* diagnostic;
  };
  // Each diagnostic is a pattern searched for in the child's standard error. The column counts
  // from 1 within the record: in "1 2 x" the x stands in column 5.
  std::vector<Case> cases = {
      {"255 rows", renderRows(rows, " ", 255),
       "ERROR\nEnd of file met where a record or a value should start, FILE=matcon.dat, UNIT=10 RECORD=255, COLUMN=0"},
      {"a word in row 3", renderRows(rows, " ", 2) + "1 2 x\r\n",
       "ERROR\nA number without digits.*FILE=matcon.dat, UNIT=10 RECORD=3, COLUMN=5"},
  };
  std::vector<int> edgeThirteen = rows[7];
  edgeThirteen[1] = 13;
  std::vector<int> negativeEdge = rows[7];
  negativeEdge[0] = -1;
  // Each 3 is a legal edge number; the row is refused because no entry closes the list, with the
  // same message as a number out of range.
  std::vector<int> noEndMark(16, 3);
  struct BadRow {
    const char* what;
    std::vector<int> row;
  };
  for (const BadRow& bad : {BadRow{"edge 13", edgeThirteen}, BadRow{"edge -1", negativeEdge},
                            BadRow{"no end mark", noEndMark}}) {
    std::vector<std::vector<int>> badRows = rows;
    badRows[7] = bad.row;
    // Row 8 over two lines: the diagnostic names its last record, 9.
    std::string text = renderRows(badRows, " ", 7);
    for (int entry = 0; entry < kCaseEntries; ++entry)
      text += std::to_string(bad.row[size_t(entry)]) + (entry == 7 || entry == 15 ? "\r\n" : " ");
    // The first eight rows render alike in both texts, so cutting off the shorter one's length
    // leaves rows 9 to 256. Both must come from badRows, because the changed entry can alter the
    // length of row 8.
    text += renderRows(badRows, " ").substr(renderRows(badRows, " ", 8).size());
    cases.push_back({bad.what, text,
                     "ERROR\nA case table row lists an edge number outside 1 to 12.*FILE=matcon.dat, UNIT=10 "
                     "RECORD=9, COLUMN=0"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("matcon.dat", c.text);
    EXPECT_EXIT(loadCaseTableInChild(), testing::ExitedWithCode(4), c.diagnostic);
  }
  // The loop leaves its last table behind; with it still there the loader would find a file to
  // open.
  ASSERT_EQ(unlink("matcon.dat"), 0);
  EXPECT_EXIT(loadCaseTableInChild(), testing::ExitedWithCode(4),
              "ERROR\nThe file does not exist, FILE=matcon.dat, UNIT=10");
}

TEST_F(InputTablesTest, CaseTableKeepsWhateverFollowsTheEndMark) {
  std::vector<std::vector<int>> rows = shippedRows();
  // The leading 0 is the end mark. In front of it 99, -5 and 13 would be refused as outside 1 to
  // 12; behind it they must load unchanged.
  rows[0] = {0, 99, -5, 13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  dir.write("matcon.dat", renderRows(rows, " "));
  CaseTable table;
  Failure failure;
  ASSERT_EQ(LoadCaseTable(units, table, failure), 0);
  EXPECT_EQ(table.entries[0][1], 99);
  EXPECT_EQ(table.entries[0][2], -5);
  EXPECT_EQ(table.entries[0][15], 7);
}

TEST_F(InputTablesTest, LevelListEntriesTakeAValueAndAName) {
  struct Case {
    const char* text;
    int32_t count;
    std::vector<float> values;
    std::vector<std::string> names;
  };
  // A name ends at a blank unless quoted, and 20 letters are cut to the field's 15. Blank lines
  // are passed over, so a value and its name may stand on different lines, while a surplus 9 after
  // the count is ignored. A lone comma leaves the value or the count at 0, and the slash in "3/"
  // ends the entry early, leaving a name of 15 NULs rather than blanks.
  const Case cases[] = {
      {"2\r\n0.5 iso05.msh\r\n1.25 iso125.msh\r\n", 2, {0.5f, 1.25f}, {"iso05.msh", "iso125.msh"}},
      {"1\r\n0.5 'my mesh.msh'\r\n", 1, {0.5f}, {"my mesh.msh"}},
      {"1\r\n0.5 out.msh extra\r\nignored\r\n", 1, {0.5f}, {"out.msh"}},
      {"1\r\n-2.5,abcdefghijklmnopqrst\r\n", 1, {-2.5f}, {"abcdefghijklmno"}},
      {"1 9\r\n\r\n0.75\r\n\r\n  two_lines.msh\r\n", 1, {0.75f}, {"two_lines.msh"}},
      {"2\r\n,null_value.msh\r\n3/\r\n", 2, {0.0f, 3.0f}, {"null_value.msh", std::string(15, '\0')}},
      {"0\r\n", 0, {}, {}},
      {"-4\r\n", -4, {}, {}},
      {",\r\n", 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    dir.write("Velmoran.txt", c.text);
    LevelList levels;
    Failure failure;
    ASSERT_EQ(LoadLevelList(units, levels, failure), 0);
    EXPECT_FALSE(UnitConnected(units, kLevelListUnit));
    ASSERT_EQ(levels.count, c.count);
    // The expected values set the bound, not levels.count, which stays -4 in one case; an empty or
    // negative count indexes nothing.
    for (size_t index = 0; index < c.values.size(); ++index) {
      EXPECT_EQ(levels.values[index], c.values[index]) << index;
      EXPECT_EQ(trimmedName(levels.names[index]), c.names[index]) << index;
      EXPECT_EQ(levels.vertexCounters[index], 0) << index;
    }
    ReleaseLevelList(levels);
    EXPECT_EQ(levels.values, nullptr);
  }
}

TEST_F(InputTablesDeathTest, LevelListFailuresEndTheRun) {
  struct Case {
    const char* text;
    const char* diagnostic;
  };
  // A missing name or an unclosed quote sends the reader on into the next records until the file
  // ends. In "1.5.2" column 4 is the second decimal point. The count out of range is reported
  // without a record or column, hence the full stop right after the unit.
  const Case cases[] = {
      {"3\r\n1 a.msh\r\n2 b.msh\r\n", "ERROR\nEnd of file.*FILE=Velmoran.txt, UNIT=10 RECORD=3, COLUMN=0"},
      {"2\r\n1 a.msh\r\n2\r\n", "ERROR\nEnd of file.*FILE=Velmoran.txt, UNIT=10 RECORD=3, COLUMN=0"},
      {"1\r\n1 'a.msh\r\n", "ERROR\nEnd of file.*FILE=Velmoran.txt, UNIT=10 RECORD=2, COLUMN=0"},
      {"1\r\n1.5.2 a.msh\r\n", "ERROR\nA value is not followed.*FILE=Velmoran.txt, UNIT=10 RECORD=2, COLUMN=4"},
      {"99999999999\r\n", "ERROR\nAn integer value outside -2147483648 to 2147483647, FILE=Velmoran.txt, UNIT=10\\.\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    dir.write("Velmoran.txt", c.text);
    EXPECT_EXIT(loadLevelListInChild(), testing::ExitedWithCode(4), c.diagnostic);
  }
}

TEST_F(InputTablesDeathTest, LevelListTooLargeForTheMachineIsTheMemoryError) {
  // One level takes 4 bytes for the value, 15 for the name and 8 for the counter, so the largest
  // count needs 27 * 2147483647 bytes, about 58 GB.
  const uint64_t largestListBytes = uint64_t(2147483647) * (sizeof(float) + kNameCharacters + sizeof(int64_t));
  if (largestListBytes <= platform::AllocatableBytes())
    GTEST_SKIP() << "this machine could hold the largest list; the refusal cannot be shown";
  // The file holds a single entry, so the memory error can appear only if the tables are requested
  // from the count before the entries are read; otherwise the end of the file would be reported.
  dir.write("Velmoran.txt", "2147483647\r\n0.5 a.msh\r\n");
  EXPECT_EXIT(loadLevelListInChild(), testing::ExitedWithCode(4),
              "ERROR\nNot enough memory for the tables of the run\\.");
}

// The real binary when an input table or the console answer is missing or short: where the run
// ends, what the console shows up to then, and the diagnostic.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "support/scratch_dir.h"

namespace {

const std::string kPrompt = "\r\nNom del fitxer a convertir: ";

std::string shippedTable() { return ReadWholeFile(std::string(ISOMESH_SOURCE_DIR) + "/data/matcon.dat"); }

// The message file is found on PATH, beside the binary.
std::vector<std::string> messagePath() {
  const char* path = std::getenv("PATH");
  return {std::string("PATH=") + ISOMESH_BINARY_DIR + platform::kSearchPathSeparator + (path != nullptr ? path : "")};
}

TEST(InputTablesEndToEndTest, MissingOrShortInputsEndTheRunWhereTheyAreRead) {
  std::string table = shippedTable();
  size_t rowsEnd = 0;
  for (int row = 0; row < 255; ++row) rowsEnd = table.find("\r\n", rowsEnd) + 2;
  const std::string tableOf255Rows = table.substr(0, rowsEnd);
  struct Case {
    const char* what;
    const char* matcon;        // nullptr: no such file
    const char* velmoran;
    const char* answer;
    std::string standardOutput;
    const char* diagnostic;
  };
  const Case cases[] = {
      {"no case table", nullptr, "0\r\n", "cube.txt\n", "",
       "ERROR\nThe file does not exist, FILE=matcon.dat, UNIT=10.\r\n"},
      {"a case table of 255 rows", tableOf255Rows.c_str(), "0\r\n", "cube.txt\n", "",
       "ERROR\nEnd of file met where a record or a value should start, FILE=matcon.dat, UNIT=10 "
       "RECORD=255, COLUMN=0.\r\n"},
      {"no level list", table.c_str(), nullptr, "cube.txt\n", kPrompt + "\r\n",
       "ERROR\nThe file does not exist, FILE=Velmoran.txt, UNIT=10.\r\n"},
      {"no answer at all", table.c_str(), "0\r\n", "\n  \n", kPrompt + "\r\n",
       "ERROR\nEnd of file met where a record or a value should start, FILE=STDIN, UNIT=* RECORD=2, "
       "COLUMN=0.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    if (c.matcon != nullptr) dir.write("matcon.dat", c.matcon);
    if (c.velmoran != nullptr) dir.write("Velmoran.txt", c.velmoran);
    RunResult result = RunProgram(ISOMESH_BINARY, dir.path(), c.answer, messagePath());
    EXPECT_EQ(result.exitStatus, 4);
    EXPECT_EQ(result.standardOutput, c.standardOutput);
    EXPECT_EQ(result.standardError, c.diagnostic);
  }
}

// The answer is read as a name: quoted with its blank, and after empty lines.
TEST(InputTablesEndToEndTest, TheAnswerNamesTheFieldFileAfterEmptyLines) {
  ScratchDir dir;
  dir.write("matcon.dat", shippedTable());
  dir.write("Velmoran.txt", "0\r\n");
  RunResult result = RunProgram(ISOMESH_BINARY, dir.path(), "\n\n'no such field'  rest\n", messagePath());
  EXPECT_EQ(result.exitStatus, 4);
  EXPECT_EQ(result.standardOutput, kPrompt + "\r\ninici de lectura de dades\r\n");
  EXPECT_EQ(result.standardError, "ERROR\nThe file does not exist, FILE=no such field, UNIT=50.\r\n");
}

// Level names are cut to 15 characters and may hold a blank when quoted; the mesh files are
// created under the stored names.
TEST(InputTablesEndToEndTest, MeshFilesAreCreatedUnderTheStoredLevelNames) {
  ScratchDir dir;
  dir.write("matcon.dat", shippedTable());
  dir.write("Velmoran.txt", "2\r\n0.5 abcdefghijklmnopqrst\r\n0.25,'my mesh.msh' extra\r\n");
  dir.write("cube.txt", "8\r\n0.5 0.5 0.5\r\n1.0\r\nvalues\r\n0\r\n1\r\n1\r\n1\r\n1\r\n1\r\n1\r\n1\r\n");
  RunResult result = RunProgram(ISOMESH_BINARY, dir.path(), "cube.txt\n", messagePath());
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_TRUE(dir.exists("abcdefghijklmno"));
  EXPECT_FALSE(dir.exists("abcdefghijklmnopqrst"));
  EXPECT_TRUE(dir.exists("my mesh.msh"));
}

}  // namespace

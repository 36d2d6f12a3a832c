// The real binary from start to end: the console dialogue, the pause and the exit status.
#include <gtest/gtest.h>

#include <string>

#include "support/scratch_dir.h"

namespace {

// Each message carries its line break in front, so the last line stays open until the closing
// break after "Ja estic". \xF3 is one byte, not a UTF-8 sequence.
const std::string kMessages =
    "\r\nNom del fitxer a convertir: "
    "\r\ninici de lectura de dades"
    "\r\nFinalitzaci\xF3 de lectura de dades"
    "\r\ninici dels calculs"
    "\r\nEscric connexions"
    "\r\nJa estic\r\n";

TEST(RunTest, ACompleteRunShowsTheSixMessagesPausesAndEndsWithZero) {
  ScratchDir dir;
  dir.write("matcon.dat", ReadWholeFile(std::string(ISOMESH_SOURCE_DIR) + "/data/matcon.dat"));
  // A level count of 0 names no mesh, so this run covers only the dialogue and the exit.
  dir.write("Velmoran.txt", "0\r\n");
  dir.write("cube.txt", "8\r\n0.5 0.5 0.5\r\n1.0\r\nvalues\r\n0\r\n1\r\n1\r\n1\r\n1\r\n1\r\n1\r\n1\r\n");
  // The extra words must not become part of the file name, or the open would fail.
  RunResult result = RunProgram(ISOMESH_BINARY, dir.path(), "cube.txt ignored words\n");
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardOutput, kMessages);
  EXPECT_EQ(result.standardError, "PAUSE\n");
}

}  // namespace

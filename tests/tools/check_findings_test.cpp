// isomesh-check on the traps a run takes silently or stops on, one small folder each, and on a
// clean folder whose predicted vertex counts and mesh file sizes a real run then confirms.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "findings.h"
#include "support/scratch_dir.h"
#include "tool_harness.h"

namespace {

using toolstest::ToolRun;

// Runs the tool in the current folder, the scratch folder of the test.
ToolRun runTool(const std::string& tool, const std::vector<std::string>& arguments) {
  return toolstest::RunTool(tool, arguments, std::filesystem::current_path().string());
}

const std::string kChecker = std::string(ISOMESH_BINARY_DIR) + "/isomesh-check";
const std::string kProgram = ISOMESH_BINARY;   // with its ".exe" on Windows

// A 3 x 3 x 3 field in index units, 1 at the centre and 0 elsewhere, ended as given.
std::string smallField(const std::string& end = "\r\n", const std::string& header = "27\r\n1 1 1\r\n1\r\nvalues") {
  std::string text = header + end;
  // Point 13 is 1 * 9 + 1 * 3 + 1, the middle index along all three axes.
  for (int point = 0; point < 27; ++point) text += (point == 13 ? "1" : "0") + end;
  return text;
}

// The inputs of one check. The defaults are a well-formed set, so a case names only the member it
// changes.
struct Folder {
  std::string levels = "1\r\n0.5 ball.msh\r\n";
  std::string field = smallField();
  // What is typed at the prompt, handed to the checker as its argument. The field itself is
  // written to ball.txt whatever this says.
  std::string answer = "ball.txt";
  bool caseTable = true;
};

// Lays the inputs out in dir and checks them there. The tool runs in the current folder, so dir
// must be the scratch folder entered last.
ToolRun checkFolder(const ScratchDir& dir, const Folder& folder) {
  if (folder.caseTable) dir.write("matcon.dat", ReadWholeFile(std::string(ISOMESH_SOURCE_DIR) + "/data/matcon.dat"));
  dir.write("Velmoran.txt", folder.levels);
  dir.write("ball.txt", folder.field);
  return runTool(kChecker, {folder.answer});
}

TEST(CheckerTest, EachTrapIsAFinding) {
  struct Case {
    const char* trap;
    Folder folder;
    const char* said;
  };
  std::string surplus = smallField() + "0\r\n0\r\n";
  // 64 values from the first line on, with no header, so the checker has to take the leading
  // numbers for the grid's.
  std::string valuesOnly;
  for (int point = 0; point < 64; ++point) valuesOnly += std::to_string(point % 2) + ".25\r\n";
  // 64 points from -1 to 1 are 63 steps of 2 / 63 = 0.0317460..., and 64 * 64 * 64 = 262144. The
  // spacing looks exact in decimal, yet the expected finding is that the division comes out one
  // point short.
  std::string h63 = "262144\r\n1 1 1\r\n0.031746031746031744\r\nvalues\r\n";
  for (int point = 0; point < 262144; ++point) h63 += point % 3 == 0 ? "1\r\n" : "0\r\n";
  // Each fragment in the last column must appear in the output, so the cases pin the advice and
  // not just the failure. The short file keeps 60 bytes: 22 of header, twelve values of 3 bytes
  // each, and a thirteenth cut inside its line end.
  const Case cases[] = {
      {"LF-only line ends", {.field = smallField("\n")}, "unix2dos ball.txt"},
      {"no header", {.field = valuesOnly}, "its first values were taken as NP, a, b, c and h"},
      {"a spacing that loses a point", {.field = h63}, "gives 63 points, not 64: write a = b = c = 1.0000001"},
      {"values left unread", {.field = surplus}, "2 values follow the last of the 27 points"},
      {"an empty grid", {.field = smallField("\r\n", "27\r\n1 1 1\r\n0\r\nvalues")}, "h = 0 is not positive"},
      {"a short file", {.field = smallField().substr(0, 60)}, "a run stops here with error 94"},
      {"a level outside the values", {.levels = "1\r\n1.5 ball.msh\r\n"}, "lies outside the values"},
      {"a name cut at 15", {.levels = "1\r\n0.5 ball-surface-0.5.msh\r\n"}, "a run keeps the first 15 and writes ball-surface-0."},
      {"an unquoted slash", {.levels = "1\r\n0.5 out/ball.msh\r\n"}, "write it in apostrophes, 'out/ball.msh'"},
      {"two levels, one file", {.levels = "2\r\n0.5 ball.msh\r\n0.7 ball.msh\r\n"}, "names the mesh file of level 1"},
      {"a level naming an input", {.levels = "1\r\n0.5 ball.txt\r\n"}, "names the input ball.txt"},
      {"a missing folder", {.levels = "1\r\n0.5 'out/ball.msh'\r\n"}, "there is no folder out"},
      {"a slash at the prompt", {.answer = "./ball.txt"}, "type it in apostrophes, './ball.txt'"},
      {"a long name at the prompt", {.answer = "ball.txt-with-a-long-name"}, "keeps the first 15 characters"},
      {"no case table", {.caseTable = false}, "Copy the shipped case table"},
      {"no levels", {.levels = "0\r\n"}, "lists no levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trap);
    // Made anew on each pass: the destructor returns to the earlier folder before the next case
    // starts, so no file passes from one case to another.
    ScratchDir dir;
    ToolRun result = checkFolder(dir, c.folder);
    EXPECT_EQ(result.exitStatus, 1) << result.standardOutput << result.standardError;
    EXPECT_NE(result.standardOutput.find(c.said), std::string::npos) << result.standardOutput;
    // The checker only predicts, so the mesh that the default level names must not appear.
    EXPECT_FALSE(dir.exists("ball.msh"));
  }
}

TEST(CheckerTest, VertexNumbersFromAMillionOnAreANote) {
  ScratchDir dir;
  dir.write("matcon.dat", ReadWholeFile(std::string(ISOMESH_SOURCE_DIR) + "/data/matcon.dat"));
  // Alternating values cut every edge of every cell: 12 cut edges, four triangles per cell.
  std::string field = "551368\r\n40.5 40.5 40.5\r\n1\r\nchecker\r\n";
  // A neighbour along any axis changes i + j + k by one, so the two ends of each edge hold 1 and
  // 0, on either side of the level 0.5.
  for (int i = 0; i < 82; ++i)
    for (int j = 0; j < 82; ++j)
      for (int k = 0; k < 82; ++k) field += (i + j + k) % 2 == 0 ? "1\r\n" : "0\r\n";
  dir.write("f.txt", field);
  dir.write("Velmoran.txt", "1\r\n0.5 f.msh\r\n");
  ToolRun result = runTool(kChecker, {"f.txt"});
  // A note leaves the exit status at 0, where a finding makes it 1.
  EXPECT_EQ(result.exitStatus, 0) << "the mesh tools never read those numbers";
  // 82 points a side make 81 * 81 * 81 = 531441 cells, and four triangles of three vertices in
  // each give 531441 * 12 = 6377292.
  EXPECT_NE(result.standardOutput.find("Note: Level 1 (0.5, f.msh) gets 6377292 vertices"), std::string::npos)
      << result.standardOutput;
  EXPECT_NE(result.standardOutput.find("numbers from 1000000 on show as ******"), std::string::npos);
  EXPECT_NE(result.standardOutput.find("No findings"), std::string::npos);
}

// Inputs a probe would give: pipes no one writes, devices and streams as mesh names, the most
// levels a run takes, control bytes in a name. Each run has a time limit, so a wait or a pass
// over every pair of levels shows as a run that did not end.
TEST(CheckerTest, HostileInputsEndPromptlyWithTheirFindings) {
  std::string manyLevels = "32767\r\n";
  // The levels share one value but each has its own file name, so no two of them clash and the run
  // must come out without findings.
  for (int level = 1; level <= 32767; ++level) manyLevels += "0.5 'l" + std::to_string(level) + ".msh'\r\n";
  struct Case {
    const char* what;
    Folder folder;
    const char* pipe;     // an input made a FIFO, or nullptr
    int exitStatus;
    const char* said;
  };
  // The 24 vertices expected of the last level follow from the default field: the centre is a
  // corner of all 8 cells, each cell cuts that corner off with one triangle, and 8 * 3 = 24. The
  // control-byte case expects the escape byte spelled out as text.
  const Case cases[] = {
      {"the level list a pipe", {}, "Velmoran.txt", 1, "Velmoran.txt: a run stops here with error"},
      {"the field file a pipe", {}, "ball.txt", 1, "ball.txt: a run stops here with error"},
      {"the case table a pipe", {}, "matcon.dat", 1, "matcon.dat: a run stops here with error"},
      {"a level on a device", {.levels = "1\r\n0.5 null\r\n"}, nullptr, 1,
       "names null, which is not a regular file (a folder, a device or a pipe): a run refuses to replace it"
       " and stops with error 137"},
      {"a level on the output", {.levels = "1\r\n0.5 '/dev/stdout'\r\n"}, nullptr, 1,
       "names a standard stream of the run, /dev/stdout"},
      {"a level on a folder", {.levels = "1\r\n0.5 '.'\r\n"}, nullptr, 1, "names ., which is not a regular file"},
      {"the most levels", {.levels = manyLevels}, nullptr, 0, "32767: 0.5 -> l32767.msh: 24 vertices"},
      {"control bytes in a name", {.levels = "1\r\n0.5 'a\x1b[2Jb.msh'\r\n"}, nullptr, 0, "-> a\\x1b[2Jb.msh"},
      {"one value left unread", {.field = smallField() + "0\r\n"}, nullptr, 1,
       "1 value follows the last of the 27 points and is never read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    if (c.pipe != nullptr) {
      // The pipe takes the place of one input, and only the other two are written below. Opening a
      // FIFO for writing waits for a reader, so writing that input as well would hang the test
      // itself.
      ASSERT_EQ(::mkfifo((dir.path() + "/" + c.pipe).c_str(), 0600), 0);
      if (std::string(c.pipe) != "matcon.dat")
        dir.write("matcon.dat", ReadWholeFile(std::string(ISOMESH_SOURCE_DIR) + "/data/matcon.dat"));
      if (std::string(c.pipe) != "Velmoran.txt") dir.write("Velmoran.txt", c.folder.levels);
      if (std::string(c.pipe) != "ball.txt") dir.write("ball.txt", c.folder.field);
    } else {
      dir.write("matcon.dat", ReadWholeFile(std::string(ISOMESH_SOURCE_DIR) + "/data/matcon.dat"));
      dir.write("Velmoran.txt", c.folder.levels);
      dir.write("ball.txt", c.folder.field);
    }
    // The device is a null device of the test's own, never the machine's.
    if (c.folder.levels.find(" null\r\n") != std::string::npos &&
        ::mknod((dir.path() + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
      // Only this case is passed over, with a line in the log; the remaining cases still run.
      std::printf("skipped: %s (making a device node needs root)\n", c.what);
      continue;
    }
    toolstest::ToolLimits limits;
    // A checker that waits on a pipe would otherwise hold up the suite; the limit turns the wait
    // into a failed case.
    limits.wallSeconds = 60;
    ToolRun result = toolstest::RunTool(kChecker, {"ball.txt"}, dir.path(), "/dev/null", limits);
    EXPECT_EQ(result.exitStatus, c.exitStatus) << result.standardOutput << result.standardError;
    EXPECT_NE(result.standardOutput.find(c.said), std::string::npos) << result.standardOutput;
    // Asked of every case, not just the one whose name holds the escape byte.
    EXPECT_EQ(result.standardOutput.find('\x1b'), std::string::npos) << "no control byte reaches the terminal";
  }
}

TEST(CheckerTest, CleanFolderPassesAndARunConfirmsItsPredictions) {
  ScratchDir dir;
  Folder folder;
  // The second name holds a blank and so needs its apostrophes; the file on disk has the name
  // without them.
  folder.levels = "2\r\n0.5 ball.msh\r\n0.25 'my ball.msh'\r\n";
  ToolRun result = checkFolder(dir, folder);
  ASSERT_EQ(result.exitStatus, 0) << result.standardOutput;
  EXPECT_NE(result.standardOutput.find("grid: 3 x 3 x 3 = 27 points"), std::string::npos) << result.standardOutput;
  EXPECT_NE(result.standardOutput.find("No findings"), std::string::npos);
  std::vector<std::string> meshes = {"ball.msh", "my ball.msh"};
  // Shows that the check wrote no mesh, so the files read below come from the run that follows.
  EXPECT_FALSE(dir.exists(meshes[0]));

  RunResult run = RunProgram(kProgram, dir.path(), "ball.txt\r\n");
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  for (const std::string& mesh : meshes) {
    SCOPED_TRACE(mesh);
    std::string bytes = dir.read(mesh);
    size_t vertices = 0;
    // The heading and its line end are 13 bytes, so the count starts at the first vertex line.
    // Each step goes just past the next "\r\n", and the 15 characters of "end coordinates" stop
    // it.
    for (size_t at = bytes.find("Coordinates\r\n") + 13; bytes.compare(at, 15, "end coordinates") != 0;
         at = bytes.find("\r\n", at) + 2)
      ++vertices;
    // Triangles share no vertices in the file, so the triangle count is a third of the vertex
    // count: 24 vertices are 8 triangles. The size in bytes is compared with the real file's.
    std::string predicted = "-> " + mesh + ": " + std::to_string(vertices) + " vertices, " +
                            std::to_string(vertices / 3) + " triangles, " + std::to_string(bytes.size()) + " bytes";
    EXPECT_NE(result.standardOutput.find(predicted), std::string::npos) << predicted << "\n" << result.standardOutput;
    // Two empty meshes could agree on zero, which would confirm nothing.
    EXPECT_GT(vertices, 0u);
  }
}

// Status 2 keeps a wrong call apart from a finding, which gives 1. The checker takes exactly one
// answer, and an empty one is refused; asking for help is a success.
TEST(CheckerTest, UsageErrorsExitWithTwo) {
  EXPECT_EQ(runTool(kChecker, {}).exitStatus, 2);
  EXPECT_EQ(runTool(kChecker, {"a.txt", "b.txt"}).exitStatus, 2);
  EXPECT_EQ(runTool(kChecker, {""}).exitStatus, 2);
  EXPECT_EQ(runTool(kChecker, {"--help"}).exitStatus, 0);
}

TEST(WrittenLevelNamesTest, NamesAreTakenAsTheReaderTakesThem) {
  // The blank line is passed over and "extra" is ignored. An unquoted slash ends the name, so text
  // is "a" while untilBlank keeps "a/b.msh". A comma or a tab separates as a blank does, and a
  // doubled apostrophe inside quotes stands for one.
  std::vector<checker::WrittenName> names =
      checker::WrittenLevelNames("3\r\n\r\n0.5 a/b.msh extra\r\n 1.5,'it''s here.msh'\r\n2\tplain\r\n");
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].text, "a");
  EXPECT_EQ(names[0].untilBlank, "a/b.msh");
  EXPECT_FALSE(names[0].quoted);
  EXPECT_EQ(names[1].text, "it's here.msh");
  EXPECT_TRUE(names[1].quoted);
  EXPECT_EQ(names[2].text, "plain");
  // The feeds after 2 and 3 count. The first follows a carriage return, and the last comes after
  // the byte 0x1a, the DOS end-of-file mark, so neither is counted.
  EXPECT_EQ(checker::BareLineFeeds("1\r\n2\n3\n\x1a\n"), 2);
}

}  // namespace

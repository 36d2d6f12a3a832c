// The whole job with the real binary: the bundled example's meshes are well formed, and failures
// at each stage of the run stop the messages where they must and leave the files as they were.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/scratch_dir.h"

namespace {

const std::string kExampleDir = std::string(ISOMESH_BINARY_DIR) + "/example";

// In order of appearance: a case's messages count is the number of these shown before the run
// stops.
const char* const kMessages[] = {"Nom del fitxer a convertir: ", "inici de lectura de dades",
                                 "Finalitzaci\xF3 de lectura de dades", "inici dels calculs",
                                 "Escric connexions", "Ja estic"};

// The console output of a run that got through the first count messages.
std::string messagesUpTo(int count, bool closed) {
  // The break comes before each message, so a count of 2 gives "\r\n", the prompt, "\r\n" and the
  // reading message; closed adds the final break that ends the last line.
  std::string bytes;
  for (int index = 0; index < count; ++index) bytes += std::string("\r\n") + kMessages[index];
  return closed ? bytes + "\r\n" : bytes;
}

// Splits at CRLF and drops the separators. Bytes after the last CRLF are not returned but fail the
// check below, because start then stops short of the size; an empty file gives no records and
// passes.
std::vector<std::string> records(const std::string& bytes) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(bytes.substr(start, end - start));
  EXPECT_EQ(start, bytes.size()) << "the file does not end with a whole record";
  return lines;
}

// The binary's folder goes ahead of the inherited PATH, so its message file is met first and the
// diagnostics have their full text.
std::vector<std::string> withMessageFile() {
  return {"PATH=" + std::string(ISOMESH_BINARY_DIR) + platform::kSearchPathSeparator + std::getenv("PATH")};
}

// GoogleTest builds a new fixture for each test, so every test starts in its own scratch folder
// and has to call copyExample before it runs the program.
struct WholeJobTest : ::testing::Test {
  ScratchDir dir;
  void copyExample() {
    for (const char* name : {"matcon.dat", "Velmoran.txt", "answer.txt", "sphere-40.txt"})
      dir.write(name, ReadWholeFile(kExampleDir + "/" + name));
  }
};

// Checks the layout of a mesh file and returns its vertex count.
int64_t checkMeshFile(const std::string& bytes) {
  std::vector<std::string> lines = records(bytes);
  EXPECT_GE(lines.size(), 6u);
  // Six records are the least a mesh can have: two opening lines, "end coordinates", an empty
  // line, "Elements" and "end elements". EXPECT does not stop the function, so this return
  // protects the indexing below.
  if (lines.size() < 6) return -1;
  EXPECT_EQ(lines[0], "MESH    dimension = 3 ElemType Triangular Nnode = 3");
  EXPECT_EQ(lines[1], "Coordinates");
  size_t index = 2;
  int64_t vertexCount = 0;
  for (; index < lines.size() && lines[index] != "end coordinates"; ++index) {
    EXPECT_EQ(lines[index].size(), 39u);
    // The first six columns hold the vertex number, which must run 1, 2, 3 without gaps.
    EXPECT_EQ(std::stoll(lines[index].substr(0, 6)), ++vertexCount);
  }
  EXPECT_EQ(lines[index++], "end coordinates");
  EXPECT_EQ(lines[index++], "");
  EXPECT_EQ(lines[index++], "Elements");
  // Triangles share no vertices: each one owns three, so 6 vertices must come with exactly 2
  // triangles.
  EXPECT_EQ(vertexCount % 3, 0);
  // Vertices are numbered from 1, so slot 0 stays unused.
  std::vector<int> references(size_t(vertexCount) + 1, 0);
  int64_t triangle = 0;
  for (; index < lines.size() && lines[index] != "end elements"; ++index) {
    EXPECT_EQ(lines[index].size(), 28u);
    std::istringstream fields(lines[index]);
    int64_t number, a, b, c;
    fields >> number >> a >> b >> c;
    EXPECT_EQ(number, ++triangle);
    // A number out of range is left uncounted, which keeps the write inside the vector; the vertex
    // it should have named then shows up below with a count of 0.
    for (int64_t vertex : {a, b, c})
      if (vertex >= 1 && vertex <= vertexCount) references[size_t(vertex)] += 1;
  }
  EXPECT_EQ(triangle, vertexCount / 3);
  for (int64_t vertex = 1; vertex <= vertexCount; ++vertex)
    EXPECT_EQ(references[size_t(vertex)], 1) << "vertex " << vertex;
  EXPECT_EQ(index, lines.size() - 1);
  EXPECT_EQ(lines.back(), "end elements");
  return vertexCount;
}

TEST_F(WholeJobTest, TheBundledExampleGivesWellFormedMeshes) {
  copyExample();
  RunResult result = RunProgram(ISOMESH_BINARY, dir.path(), dir.read("answer.txt"));
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardOutput, messagesUpTo(6, true));
  EXPECT_EQ(result.standardError, "PAUSE\n");
  // A malformed short file returns -1 here and so fails the size comparisons as well.
  int64_t inner = checkMeshFile(dir.read("sphere-05.msh"));
  int64_t outer = checkMeshFile(dir.read("sphere-08.msh"));
  EXPECT_GT(inner, 1000);
  EXPECT_GT(outer, inner);   // the larger sphere cuts more cells
}

// The cases run in order in one folder without a reset. A case with null levels uses whatever
// Velmoran.txt holds at that point, so those cases must stay ahead of the ones that write their
// own list.
TEST_F(WholeJobTest, FailuresStopTheRunWhereTheyOccur) {
  copyExample();
  dir.write("sphere-05.msh", "an earlier mesh\r\n");
  struct Case {
    const char* name;
    const char* levels;
    const char* answer;
    int messages;
    const char* diagnostic;
    bool meshUntouched;
  };
  // Failures in reading the field stop after 2 messages, those in opening the meshes after 4. In
  // the last three cases the first level is good and the second one fails, which shows that a bad
  // later name leaves the earlier file alone. './matcon.dat' is spelled differently from the
  // input's name, so comparing the names as text would not catch it.
  const Case cases[] = {
      {"missing field file", nullptr, "nofile.txt\n", 2,
       "ERROR\nThe file does not exist, FILE=nofile.txt, UNIT=50.\r\n", true},
      {"field file ends early", nullptr, "short.txt\n", 2,
       "ERROR\nEnd of file met where a record or a value should start, FILE=short.txt, UNIT=50 "
       "RECORD=5, COLUMN=0.\r\n",
       true},
      {"mesh name is a folder", "2\r\n0.5 sphere-05.msh\r\n0.8 sub\r\n", "sphere-40.txt\n", 4,
       "ERROR\nThe file cannot be opened or created (missing folder, no write right, read-only "
       "file or too many open files), FILE=sub, UNIT=2.\r\n",
       true},
      {"mesh name is an input", "2\r\n0.5 sphere-05.msh\r\n0.8 './matcon.dat'\r\n", "sphere-40.txt\n",
       4, "ERROR\nThe file is in use by another opener, FILE=./matcon.dat, UNIT=2.\r\n", true},
      {"two levels, one name", "2\r\n0.5 sphere-05.msh\r\n0.8 sphere-05.msh\r\n", "sphere-40.txt\n",
       4, "ERROR\nThe file is in use by another opener, FILE=sphere-05.msh, UNIT=2.\r\n", true},
  };
  // The first record says 8, but the file has only five records in all, so the data runs out after
  // the one the diagnostic reports as RECORD=5.
  dir.write("short.txt", "8\r\n0.5 0.5 0.5\r\n1.0\r\n0\r\n1\r\n");
  mkdir(dir.file("sub").c_str(), 0755);
  const std::string caseTable = dir.read("matcon.dat");
  const std::string field = dir.read("sphere-40.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.levels != nullptr) dir.write("Velmoran.txt", c.levels);
    // Read again for each case, since the list may just have been rewritten; the other two inputs
    // stay the same throughout and are read once before the loop.
    const std::string levels = dir.read("Velmoran.txt");
    RunResult result = RunProgram(ISOMESH_BINARY, dir.path(), c.answer, withMessageFile());
    EXPECT_EQ(result.exitStatus, 4);
    EXPECT_EQ(result.standardOutput, messagesUpTo(c.messages, true));
    // The whole error output is compared, so a failed run must not print the PAUSE line either.
    EXPECT_EQ(result.standardError, c.diagnostic);
    if (c.meshUntouched) {
      // The old mesh is written once before the loop, so damage done by one case would also fail
      // the later ones.
      EXPECT_EQ(dir.read("sphere-05.msh"), "an earlier mesh\r\n");
    } else {
      EXPECT_EQ(dir.read("sphere-05.msh"),
                "MESH    dimension = 3 ElemType Triangular Nnode = 3\r\nCoordinates\r\n");
    }
    EXPECT_EQ(dir.read("matcon.dat"), caseTable);
    EXPECT_EQ(dir.read("Velmoran.txt"), levels);
    EXPECT_EQ(dir.read("sphere-40.txt"), field);
  }
}

// Run by its path from the data's folder, with nothing on PATH: the message file beside the
// program gives the text; a copy of the program alone in a folder finds none.
TEST_F(WholeJobTest, TheMessageFileIsFoundBesideTheProgramAndWithoutItTheDiagnosticSaysSo) {
  copyExample();
  RunResult result = RunProgram(ISOMESH_BINARY, dir.path(), "nofile.txt\n", {"PATH=/nonexistent"});
  EXPECT_EQ(result.exitStatus, 4);
  EXPECT_EQ(result.standardError, "ERROR\nThe file does not exist, FILE=nofile.txt, UNIT=50.\r\n");

  const std::filesystem::path program(ISOMESH_BINARY);
  std::filesystem::create_directory(dir.file("alone"));
  // Keeping the program's own file name preserves any extension the platform needs to run it.
  const std::string alone = dir.file("alone/" + program.filename().string());
  std::filesystem::copy_file(program, alone);
  // The working folder is still the data folder, and copyExample puts no message file there, so
  // neither it, the program's folder nor PATH can supply one.
  result = RunProgram(alone, dir.path(), "nofile.txt\n", {"PATH=/nonexistent"});
  EXPECT_EQ(result.exitStatus, 4);
  EXPECT_EQ(result.standardError, "ERROR\nCannot open error file \"isomesh.msg\", error # 151\n");
}

TEST_F(WholeJobTest, NoLevelsStillReadsTheFieldAndShowsEveryMessage) {
  copyExample();
  dir.write("Velmoran.txt", "0\r\n");
  RunResult result = RunProgram(ISOMESH_BINARY, dir.path(), "sphere-40.txt\n");
  EXPECT_EQ(result.exitStatus, 0);
  // The output is the same as for a run that writes meshes; only the missing mesh file tells the
  // two apart.
  EXPECT_EQ(result.standardOutput, messagesUpTo(6, true));
  EXPECT_FALSE(dir.exists("sphere-05.msh"));
}

}  // namespace

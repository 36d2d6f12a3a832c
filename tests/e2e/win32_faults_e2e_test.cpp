// The real Windows binary against the Windows forms of the fault cases: a file that another
// process holds, a read-only input, a device name, two names that differ only in case, and the
// message file found along a PATH split at ';'.
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "support/scratch_dir.h"

namespace {

const std::string kBinaryDir = ISOMESH_BINARY_DIR;

// PATH with a folder that lacks the message file first, then the program's own folder.
std::vector<std::string> withMessageFile(const std::string& scratch) {
  return {"PATH=" + scratch + "\\nowhere;" + kBinaryDir};
}

struct Win32FaultTest : ::testing::Test {
  ScratchDir dir;
  void SetUp() override {
    dir.write("matcon.dat", ReadWholeFile(std::string(ISOMESH_SOURCE_DIR) + "/data/matcon.dat"));
    dir.write("Velmoran.txt", "2\r\n0.5 one.msh\r\n0.5 two.msh\r\n");
    dir.write("cube.txt", "8\r\n0.5 0.5 0.5\r\n1.0\r\nvalues\r\n0\r\n1\r\n1\r\n1\r\n1\r\n1\r\n1\r\n1\r\n");
  }
  RunResult run() { return RunProgram(ISOMESH_BINARY, dir.path(), "cube.txt\r\n", withMessageFile(dir.path())); }
};

TEST_F(Win32FaultTest, ACompleteRunWritesItsMeshesAndPauses) {
  RunResult result = run();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardError, "PAUSE\n");
  EXPECT_NE(dir.read("one.msh").find("end elements\r\n"), std::string::npos);
}

TEST_F(Win32FaultTest, AMeshFileHeldByAnotherProcessIsInUseAndKept) {
  dir.write("two.msh", "held\r\n");
  HANDLE holder = CreateFileA(dir.file("two.msh").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  RunResult result = run();
  CloseHandle(holder);
  EXPECT_EQ(result.exitStatus, 4);
  EXPECT_EQ(result.standardError,
            "ERROR\nThe file is in use by another opener, FILE=two.msh, UNIT=2.\r\n");
  EXPECT_EQ(dir.read("two.msh"), "held\r\n");
  EXPECT_EQ(dir.read("one.msh"), "MESH    dimension = 3 ElemType Triangular Nnode = 3\r\nCoordinates\r\n");
}

TEST_F(Win32FaultTest, AReadOnlyInputCannotBeOpened) {
  ASSERT_TRUE(SetFileAttributesA(dir.file("Velmoran.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  HANDLE probe = CreateFileA(dir.file("Velmoran.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
    SetFileAttributesA(dir.file("Velmoran.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    GTEST_SKIP() << "this system lets the user write a read-only file (Wine run as root)";
  }
  RunResult result = run();
  SetFileAttributesA(dir.file("Velmoran.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(result.exitStatus, 4);
  EXPECT_NE(result.standardError.find("FILE=Velmoran.txt, UNIT=10.\r\n"), std::string::npos);
}

TEST_F(Win32FaultTest, ADeviceNameIsRefusedAndTheRunEnds) {
  dir.write("Velmoran.txt", "2\r\n0.5 one.msh\r\n0.5 NUL\r\n");
  RunResult result = run();
  EXPECT_EQ(result.exitStatus, 4);
  EXPECT_EQ(result.standardError,
            "ERROR\nThe file cannot be opened or created (missing folder, no write right, read-only "
            "file or too many open files), FILE=NUL, UNIT=2.\r\n");
}

TEST_F(Win32FaultTest, ALevelNamedLikeAnInputInAnotherCaseLeavesTheInputAlone) {
  dir.write("Velmoran.txt", "2\r\n0.5 one.msh\r\n0.5 VELMORAN.TXT\r\n");
  const std::string levels = dir.read("Velmoran.txt");
  RunResult result = run();
  EXPECT_EQ(result.exitStatus, 4);
  EXPECT_EQ(result.standardError,
            "ERROR\nThe file is in use by another opener, FILE=VELMORAN.TXT, UNIT=2.\r\n");
  EXPECT_EQ(dir.read("Velmoran.txt"), levels);
}

TEST_F(Win32FaultTest, TwoLevelsWhoseNamesDifferOnlyInCaseAreOneFile) {
  dir.write("Velmoran.txt", "2\r\n0.5 one.msh\r\n0.5 ONE.MSH\r\n");
  RunResult result = run();
  EXPECT_EQ(result.exitStatus, 4);
  EXPECT_EQ(result.standardError,
            "ERROR\nThe file is in use by another opener, FILE=ONE.MSH, UNIT=2.\r\n");
}

TEST_F(Win32FaultTest, WithoutTheMessageFileOnPathTheDiagnosticSaysSo) {
  RunResult result = RunProgram(ISOMESH_BINARY, dir.path(), "missing.txt\r\n",
                                {"PATH=" + dir.path() + "\\nowhere"});
  EXPECT_EQ(result.exitStatus, 4);
  EXPECT_EQ(result.standardError, "ERROR\nCannot open error file \"isomesh.msg\", error # 151\n");
}

}  // namespace

// The real binary against real faults of the system: a disk that fills up, a file-size limit,
// missing rights, files held by another process, too few file handles, too many levels and too
// little memory. Each run must end with status 4 and the right diagnostic, keep in its mesh files
// a prefix of what a fault-free run writes, and leave its inputs unchanged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/sample_inputs.h"
#include "support/scratch_dir.h"

namespace {

const std::string kOpening = "MESH    dimension = 3 ElemType Triangular Nnode = 3\r\nCoordinates\r\n";
const char* const kMeshNames[] = {"iso1.msh", "iso2.msh", "iso3.msh"};

// The tests change levelList and field, which are not const, before they call writeInputs. The
// checks after a run compare the files with the members as they are then, so a member changed
// between writeInputs and expectInputsIntact would fail an intact file.
struct RealFaultTest : ::testing::Test {
  const std::string caseTable = ReadWholeFile(ISOMESH_SOURCE_DIR "/data/matcon.dat");
  const std::string messages = ReadWholeFile(ISOMESH_SOURCE_DIR "/data/isomesh.msg");
  std::string levelList = "3\r\n0.5 iso1.msh\r\n0.75 iso2.msh\r\n0.9 iso3.msh\r\n";
  std::string field = SampleSphereField();

  void writeInputs(const ScratchDir& dir) const {
    dir.write("matcon.dat", caseTable);
    dir.write("Velmoran.txt", levelList);
    dir.write("field.txt", field);
    dir.write("isomesh.msg", messages);
  }
  // Runs a shell command line in dir (the binary is $ISOMESH), standard input the answer.
  RunResult runShell(const ScratchDir& dir, const std::string& commandLine) const {
    // The script lies beside the scratch folder, not in it, so the run's folder holds only inputs
    // and meshes.
    std::string script = dir.path() + ".sh";
    std::FILE* file = std::fopen(script.c_str(), "w");
    std::fprintf(file, "#!/bin/sh\nISOMESH='%s'\n%s\n", ISOMESH_BINARY, commandLine.c_str());
    // The script must be closed before it is run: Linux refuses to execute a file that is still
    // open for writing.
    std::fclose(file);
    chmod(script.c_str(), 0755);
    RunResult result = RunProgram(script, dir.path(), "field.txt\r\n");
    unlink(script.c_str());
    return result;
  }
  // A fault-free run in a folder of its own, with the fixture's current levelList and field. A
  // function that returns a value cannot use ASSERT_EQ, so a failed reference run is reported and
  // the caller goes on.
  std::string referenceMesh(const std::string& name) const {
    ScratchDir dir;
    writeInputs(dir);
    RunResult result = RunProgram(ISOMESH_BINARY, dir.path(), "field.txt\r\n");
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    return dir.read(name);
  }
  // folder is put straight before the file name, so it needs its closing slash, as in "kept/".
  void expectInputsIntact(const ScratchDir& dir, const std::string& folder = "") const {
    EXPECT_EQ(ReadWholeFile(dir.file(folder + "matcon.dat")), caseTable);
    EXPECT_EQ(ReadWholeFile(dir.file(folder + "Velmoran.txt")), levelList);
    EXPECT_EQ(ReadWholeFile(dir.file(folder + "field.txt")), field);
  }
  void expectPrefixes(const ScratchDir& dir, const std::string& folder = "") const {
    for (const char* name : kMeshNames) {
      std::string bytes = ReadWholeFile(dir.file(folder + name));
      std::string full = referenceMesh(name);
      // substr stops at the end of full, so a mesh longer than the reference fails too. An empty
      // mesh passes, as the run may end before it writes any.
      EXPECT_EQ(bytes, full.substr(0, bytes.size())) << name;
    }
  }
};

// The text of the "ERROR" box.
std::string diagnosticOf(const RunResult& result) {
  // The last box counts, and 6 is the length of "ERROR\n". Without a box the whole error output is
  // returned, so a failed comparison shows what was printed instead.
  size_t at = result.standardError.rfind("ERROR\n");
  return at == std::string::npos ? result.standardError : result.standardError.substr(at + 6);
}

TEST_F(RealFaultTest, DiskThatFillsUpEndsTheRunWithTheWriteError) {
  ScratchDir dir;
  writeInputs(dir);
  mkdir(dir.file("disk").c_str(), 0755);
  mkdir(dir.file("kept").c_str(), 0755);
  // unshare gives the shell root rights in a mount namespace of its own. The tmpfs vanishes with
  // that namespace, so the files are copied to kept before the shell ends, and the program's
  // status is saved first because cp would replace it. ISOMESH is not exported, so the inner shell
  // gets the binary as $0.
  RunResult result = runShell(dir,
      "unshare -rm sh -c 'mount -t tmpfs -o size=48k tmpfs disk || exit 90\n"
      "cp matcon.dat Velmoran.txt field.txt isomesh.msg disk/ && cd disk || exit 91\n"
      "\"$0\"; status=$?; cp ./* ../kept/; exit $status' \"$ISOMESH\"");
  if (result.exitStatus == 90) GTEST_SKIP() << "no tmpfs can be mounted here: " << result.standardError;
  ASSERT_EQ(result.exitStatus, 4) << result.standardError;
  // Any of the three meshes may be the one that meets the full disk, so the name is matched only
  // up to "iso".
  EXPECT_NE(diagnosticOf(result).find("(is the disk full?), FILE=iso"), std::string::npos)
      << result.standardError;
  expectInputsIntact(dir, "kept/");
  expectPrefixes(dir, "kept/");
}

TEST_F(RealFaultTest, FileSizeLimitEndsTheRunWithTheWriteError) {
  ScratchDir dir;
  writeInputs(dir);
  // The limit holds for each file the program writes; the inputs are written before it applies.
  // Past the limit the system sends SIGXFSZ, which by default ends the process, so status 4 also
  // shows that the program outlived the signal and saw the write fail.
  RunResult result = runShell(dir, "exec prlimit --fsize=20000 \"$ISOMESH\"");
  ASSERT_EQ(result.exitStatus, 4) << result.standardError;
  EXPECT_NE(diagnosticOf(result).find("(is the disk full?), FILE=iso"), std::string::npos)
      << result.standardError;
  for (const char* name : kMeshNames) EXPECT_LE(dir.read(name).size(), 20000u) << name;
  expectInputsIntact(dir);
  expectPrefixes(dir);
}

TEST_F(RealFaultTest, MissingRightsFailTheOpenAsAnUnprivilegedUser) {
  struct Case { const char* name; const char* levelName; bool readOnlyField; const char* shown; };
  const Case cases[] = {
      {"mesh in a folder without write rights", "'locked/m.msh'", false,
       "(missing folder, no write right, read-only file or too many open files), FILE=locked/m.msh, UNIT=1."},
      {"read-only field file", "iso1.msh", true,
       "(missing folder, no write right, read-only file or too many open files), FILE=field.txt, UNIT=50."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    levelList = std::string("1\r\n0.5 ") + c.levelName + "\r\n";
    writeInputs(dir);
    // The unprivileged user must be able to enter the folder, create meshes and open every input
    // for writing. Then the one right taken away below is the only cause of failure.
    chmod(dir.path().c_str(), 0777);
    for (const char* input : {"matcon.dat", "Velmoran.txt", "field.txt", "isomesh.msg"})
      chmod(dir.file(input).c_str(), 0666);
    mkdir(dir.file("locked").c_str(), 0555);
    if (c.readOnlyField) chmod(dir.file("field.txt").c_str(), 0444);
    // Root passes over permission bits, so the rights would not count without this change of user.
    // When setpriv itself is refused, its name in the error output tells that from a failure of
    // the program.
    RunResult result = runShell(dir, "exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$ISOMESH\"");
    if (result.exitStatus != 4 && result.standardError.find("setpriv") != std::string::npos)
      GTEST_SKIP() << "privileges cannot be dropped here: " << result.standardError;
    ASSERT_EQ(result.exitStatus, 4) << result.standardError;
    EXPECT_NE(diagnosticOf(result).find(c.shown), std::string::npos) << result.standardError;
    expectInputsIntact(dir);
  }
}

// Another process holds name for exclusive use until the returned process is killed.
pid_t holdFile(const std::string& path) {
  // The pipe tells the parent when the lock is held: the child writes its byte only after flock
  // succeeds. The file must already exist, as open does not create it.
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t holder = fork();
  if (holder == 0) {
    int descriptor = open(path.c_str(), O_RDWR);
    if (descriptor < 0 || flock(descriptor, LOCK_EX) != 0) _exit(1);
    (void)!write(ready[1], "x", 1);
    // The lock lasts as long as the child's descriptor, so the child sleeps until it is killed.
    for (;;) pause();
  }
  char byte;
  // The parent's own write end must go before the read. Otherwise a child that failed, or a fork
  // that did, would never bring the end of file, and the read would wait forever. With it closed,
  // read returns 0 and the result is -1.
  close(ready[1]);
  bool held = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  return held ? holder : -1;
}

TEST_F(RealFaultTest, FileHeldByAnotherProcessIsInUse) {
  struct Case { const char* held; const char* shown; };
  const Case cases[] = {
      {"iso2.msh", "The file is in use by another opener, FILE=iso2.msh, UNIT=2."},
      {"field.txt", "The file is in use by another opener, FILE=field.txt, UNIT=50."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    ScratchDir dir;
    writeInputs(dir);
    const std::string before = "an earlier mesh\r\n";
    for (const char* name : kMeshNames) dir.write(name, before);
    pid_t holder = holdFile(dir.file(c.held));
    ASSERT_GT(holder, 0);
    RunResult result = RunProgram(ISOMESH_BINARY, dir.path(), "field.txt\r\n");
    // The holder is killed and reaped before the first assertion on the result, since a failed
    // ASSERT leaves the test and would leave the process behind.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_EQ(result.exitStatus, 4) << result.standardError;
    EXPECT_EQ(diagnosticOf(result), std::string(c.shown) + "\r\n");
    expectInputsIntact(dir);
    // The held file must keep its bytes: a refused open may not have emptied it first. The other
    // meshes need only still exist.
    EXPECT_EQ(dir.read(c.held), std::string(c.held) == "field.txt" ? field : before);
    for (const char* name : kMeshNames) EXPECT_TRUE(dir.exists(name)) << name << " deleted";
  }
}

TEST_F(RealFaultTest, TooManyOpenFilesFailsTheNextOpenAndKeepsTheOthers) {
  ScratchDir dir;
  levelList = "12\r\n";
  for (int level = 1; level <= 12; ++level) levelList += "0.5 m" + std::to_string(level) + "\r\n";
  writeInputs(dir);
  // Standard input, output and error, the loader's needs, then room for a few mesh files.
  RunResult result = runShell(dir, "exec prlimit --nofile=8:8 \"$ISOMESH\"");
  ASSERT_EQ(result.exitStatus, 4) << result.standardError;
  const std::string diagnostic = diagnosticOf(result);
  size_t at = diagnostic.find("too many open files), FILE=m");
  ASSERT_NE(at, std::string::npos) << result.standardError;
  // 28 is the length of the text searched for, so the number after "m" starts there. For "FILE=m5,
  // UNIT=5." atoi reads 5 and stops at the comma; the unit must then be the same number.
  int failedLevel = std::atoi(diagnostic.c_str() + at + 28);
  EXPECT_NE(diagnostic.find(", UNIT=" + std::to_string(failedLevel) + ".\r\n"), std::string::npos);
  // At least one mesh must have opened before the handles ran out.
  EXPECT_GE(failedLevel, 2);
  // Every name is claimed before any file is opened: the files claimed are gone again.
  for (int level = 1; level <= 12; ++level)
    EXPECT_FALSE(dir.exists(std::string("m").append(std::to_string(level)))) << level;
  expectInputsIntact(dir);
}

TEST_F(RealFaultTest, Level32768IsAUnitNumberOutOfRange) {
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  ScratchDir dir;
  levelList = "32768\r\n";
  // Units follow the level numbers, so the last level asks for 32768, one past the top of the
  // range.
  for (int level = 1; level <= 32768; ++level) levelList += "5 m" + std::to_string(level) + "\r\n";
  field = "8\r\n0.5 0.5 0.5\r\n1.0\r\nvalues\r\n0\r\n1\r\n1\r\n1\r\n1\r\n1\r\n1\r\n1\r\n";
  writeInputs(dir);
  // The first prlimit only tries the limit on true, so status 90 means that it cannot be raised.
  // It has to exceed 32768, or the run could end for want of handles instead.
  RunResult result = runShell(dir, "prlimit --nofile=40000:40000 true || exit 90\n"
                                   "exec prlimit --nofile=40000:40000 \"$ISOMESH\"");
  if (result.exitStatus == 90)
    GTEST_SKIP() << "the open-file limit cannot be raised to 40000 here (hard limit "
                 << limit.rlim_max << ")";
  ASSERT_EQ(result.exitStatus, 4) << result.standardError;
  EXPECT_EQ(diagnosticOf(result), "Unit number outside 0 to 32767.\r\n");
  // The names are checked before any file is made: none is left.
  EXPECT_FALSE(dir.exists("m1"));
  EXPECT_FALSE(dir.exists("m32767"));
  EXPECT_FALSE(dir.exists("m32768"));
}

TEST_F(RealFaultTest, CountsTooLargeForMemoryFailWithoutACrash) {
  struct Case { const char* name; const char* levels; const char* fieldHeader; const char* limit; };
  // A null levels or fieldHeader takes the small default below, so one count alone is too large.
  // Under 400000000 bytes, 20000000 levels have at most 20 bytes each and 200000000 points at most
  // 2.
  const Case cases[] = {
      {"N at the top of the range", "2147483647\r\n", nullptr, ""},
      {"NP and point counts beyond any machine", nullptr,
       "2147483647\r\n10000 10000 10000\r\n0.001\r\nv\r\n", ""},
      {"N beyond an address-space limit", "20000000\r\n", nullptr, "prlimit --as=400000000 "},
      {"NP beyond an address-space limit", nullptr, "200000000\r\n1.0 1.0 1.0\r\n0.25\r\nv\r\n",
       "prlimit --as=400000000 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef __SANITIZE_ADDRESS__
    // The address sanitizer reserves terabytes of address space at start: no limit fits it.
    if (*c.limit != 0) {
      std::printf("skipped under the address sanitizer: %s\n", c.name);
      continue;
    }
#endif
    ScratchDir dir;
    levelList = c.levels != nullptr ? c.levels : "1\r\n0.5 iso1.msh\r\n";
    // No field here holds values after its header, and the oversized level lists hold only their
    // count. The memory diagnostic must therefore come before the missing records are met.
    field = c.fieldHeader != nullptr ? c.fieldHeader : "8\r\n0.5 0.5 0.5\r\n1.0\r\nv\r\n";
    writeInputs(dir);
    RunResult result = runShell(dir, std::string("exec ") + c.limit + "\"$ISOMESH\"");
    ASSERT_EQ(result.exitStatus, 4) << result.standardError;
    EXPECT_EQ(diagnosticOf(result), "Not enough memory for the tables of the run.\r\n");
    expectInputsIntact(dir);
  }
}

}  // namespace

// The real Windows binary against the Windows forms of the fault cases: a file that another
// process holds, a read-only input, a device name, two names that differ only in case, and the
// message file found along a PATH split at ';', two runs racing for the same names, and console
// control events.
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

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
  // Every name is claimed before any file is made or replaced.
  EXPECT_FALSE(dir.exists("one.msh"));
}

// The program heeds the attribute itself, so this holds for a user with every right too (Wine
// run as root, which would let the open write the file).
TEST_F(Win32FaultTest, AReadOnlyInputCannotBeOpened) {
  ASSERT_TRUE(SetFileAttributesA(dir.file("Velmoran.txt").c_str(), FILE_ATTRIBUTE_READONLY));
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

// With none on PATH, the message file beside the program serves (its folder is spelled with
// backslashes by the system).
TEST_F(Win32FaultTest, WithoutTheMessageFileOnPathTheOneBesideTheProgramServes) {
  RunResult result = RunProgram(ISOMESH_BINARY, dir.path(), "missing.txt\r\n",
                                {"PATH=" + dir.path() + "\\nowhere"});
  EXPECT_EQ(result.exitStatus, 4);
  EXPECT_EQ(result.standardError, "ERROR\nThe file does not exist, FILE=missing.txt, UNIT=50.\r\n");
}

const std::string kOpening = "MESH    dimension = 3 ElemType Triangular Nnode = 3\r\nCoordinates\r\n";
const std::string kEmptyMesh = kOpening + "end coordinates\r\n\r\nElements\r\nend elements\r\n";
const std::string kCubeField = "8\r\n0.5 0.5 0.5\r\n1.0\r\nv\r\n0\r\n1\r\n1\r\n1\r\n1\r\n1\r\n1\r\n1\r\n";
const std::string kInUse = "The file is in use by another opener";
const std::string kInterrupted = "The run was interrupted (Ctrl-C, a termination or hang-up signal).\r\n";

std::string diagnosticOf(const std::string& standardError) {
  size_t at = standardError.rfind("ERROR\n");
  return at == std::string::npos ? standardError : standardError.substr(at + 6);
}

// A folder with everything a run needs, the message file included; levels of 5 cross nothing
// in the cube.
void writeRunFolder(const ScratchDir& dir, const std::string& folder, const std::string& levelList) {
  CreateDirectoryA(dir.file(folder).c_str(), nullptr);
  dir.write(folder + "/matcon.dat", ReadWholeFile(std::string(ISOMESH_SOURCE_DIR) + "/data/matcon.dat"));
  dir.write(folder + "/isomesh.msg", ReadWholeFile(kBinaryDir + "/isomesh.msg"));
  dir.write(folder + "/Velmoran.txt", levelList);
  dir.write(folder + "/cube.txt", kCubeField);
  dir.write(folder + "/answer.txt", "cube.txt\r\n");
}

std::string levelsNamed(int count, const std::string& prefix) {
  std::string list = std::to_string(count) + "\r\n";
  for (int level = 1; level <= count; ++level) list += "5 '" + prefix + std::to_string(level) + "'\r\n";
  return list;
}

HANDLE inheritable(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     &attributes, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A run of the real binary in a folder of its own, started without waiting for it: standard
// input from answer.txt there, its outputs to stdout.txt and stderr.txt there.
struct StartedRun {
  std::string folder;
  PROCESS_INFORMATION process{};
  bool started = false;

  StartedRun(const std::string& runFolder, DWORD creationFlags) : folder(runFolder) {
    HANDLE input = inheritable(folder + "/answer.txt", GENERIC_READ, OPEN_EXISTING);
    HANDLE output = inheritable(folder + "/stdout.txt", GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE error = inheritable(folder + "/stderr.txt", GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = error;
    std::string commandLine = "\"" ISOMESH_BINARY "\"";
    started = input != INVALID_HANDLE_VALUE && output != INVALID_HANDLE_VALUE &&
              error != INVALID_HANDLE_VALUE &&
              CreateProcessA(ISOMESH_BINARY, commandLine.data(), nullptr, nullptr, TRUE, creationFlags,
                             nullptr, folder.c_str(), &startup, &process);
    for (HANDLE handle : {input, output, error})
      if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  ~StartedRun() {
    if (!started) return;
    if (WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(process.hProcess, 99);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  bool ended() const { return WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0; }
  int finish() const {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 0;
    return GetExitCodeProcess(process.hProcess, &exitCode) ? int(exitCode) : -1;
  }
  std::string diagnostic() const { return diagnosticOf(ReadWholeFile(folder + "/stderr.txt")); }
};

TEST(Win32RaceTest, TwoRunsRacingForTheSameNamesNeverLoseAFile) {
  // Opening is slow under Wine: a few hundred levels make the two runs' openings overlap.
  constexpr int kLevels = 300;
  constexpr int kTrials = 8;
  const std::string levelList = levelsNamed(kLevels, "../s/m");
  int contests = 0, lost = 0;
  for (int trial = 1; trial <= kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    ScratchDir dir;
    writeRunFolder(dir, "a", levelList);
    writeRunFolder(dir, "b", levelList);
    CreateDirectoryA(dir.file("s").c_str(), nullptr);
    // Every other trial finds the files of an earlier run, which replacing deletes first.
    if (trial % 2 == 0)
      for (int level = 1; level <= kLevels; ++level) dir.write("s/m" + std::to_string(level), "stale\r\n");
    // Both are created suspended and let go together.
    StartedRun runA(dir.file("a"), CREATE_SUSPENDED), runB(dir.file("b"), CREATE_SUSPENDED);
    ASSERT_TRUE(runA.started && runB.started);
    ResumeThread(runA.process.hThread);
    ResumeThread(runB.process.hThread);
    const StartedRun* runs[] = {&runA, &runB};
    int statuses[2];
    for (int index = 0; index < 2; ++index) statuses[index] = runs[index]->finish();
    int incomplete = 0;
    for (int level = 1; level <= kLevels; ++level)
      if (dir.read("s/m" + std::to_string(level)) != kEmptyMesh) ++incomplete;
    EXPECT_TRUE(statuses[0] == 0 || statuses[1] == 0) << "both runs failed";
    for (int index = 0; index < 2; ++index) {
      if (statuses[index] == 0) continue;
      EXPECT_EQ(statuses[index], 4);
      EXPECT_EQ(runs[index]->diagnostic().substr(0, kInUse.size()), kInUse) << runs[index]->diagnostic();
    }
    EXPECT_EQ(incomplete, 0) << "a run ended with status 0 over mesh files it does not hold";
    if (statuses[0] != statuses[1]) ++contests;
    if (incomplete != 0) ++lost;
  }
  std::printf("[ race     ] %d trials, %d with one run failing on a name the other held, %d losing files\n",
              kTrials, contests, lost);
}

// Delivers console control events to a run as the system does: on a thread started in the
// process at the system's control routine, which calls the handlers the process registered.
// A program without a console window is reached so too, which GenerateConsoleCtrlEvent cannot do.
bool sendControlEvents(const StartedRun& run, std::initializer_list<DWORD> events) {
  auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernelbase.dll"), "CtrlRoutine")));
  if (routine == nullptr) return false;
  for (DWORD event : events) {
    HANDLE thread = CreateRemoteThread(run.process.hProcess, nullptr, 0, routine,
                                       reinterpret_cast<void*>(uintptr_t(event)), 0, nullptr);
    if (thread == nullptr) return false;
    CloseHandle(thread);
  }
  return true;
}

struct Win32InterruptTest : ::testing::Test {
  static constexpr int kLevels = 600;
  ScratchDir dir;
  const std::string stale = "an earlier mesh\r\n";
  void SetUp() override {
    writeRunFolder(dir, "run", levelsNamed(kLevels, "m"));
    for (int level = 1; level <= kLevels; ++level) dir.write("run/m" + std::to_string(level), stale);
  }
  // Waits until the openings are under way (or the run has ended). The size is asked by name,
  // without opening the file: an open here would make the run's own one fail.
  void waitForTheOpenings(const StartedRun& run) const {
    const std::string watched = dir.file("run/m50");
    for (;;) {
      WIN32_FILE_ATTRIBUTE_DATA data;
      if (!GetFileAttributesExA(watched.c_str(), GetFileExInfoStandard, &data) ||
          data.nFileSizeLow != stale.size() || run.ended())
        return;
      Sleep(1);
    }
  }
};

TEST_F(Win32InterruptTest, CtrlCDuringTheOpeningsEndsTheRunBetweenLevels) {
  StartedRun run(dir.file("run"), 0);
  ASSERT_TRUE(run.started);
  waitForTheOpenings(run);
  ASSERT_FALSE(run.ended()) << run.diagnostic();
  ASSERT_TRUE(sendControlEvents(run, {CTRL_C_EVENT}));
  EXPECT_EQ(run.finish(), 4);
  EXPECT_EQ(run.diagnostic(), kInterrupted);
  int opened = 0, untouched = 0;
  for (int level = 1; level <= kLevels; ++level) {
    std::string bytes = dir.read("run/m" + std::to_string(level));
    if (bytes == kOpening) {
      ++opened;
    } else if (bytes == stale) {
      ++untouched;
    } else {
      ADD_FAILURE() << "m" << level << " is neither its opening nor the earlier file: '" << bytes << "'";
    }
  }
  EXPECT_GE(opened, 50);
  EXPECT_GT(untouched, 0) << "the event came after the openings";
  std::printf("[ interrupt] %d of %d levels opened before the run ended\n", opened, kLevels);
}

TEST_F(Win32InterruptTest, RequestsThatComeTogetherAreOne) {
  // Two requests at once, as a supervisor's burst or a Ctrl-C pressed twice: the run ends itself
  // with its diagnostic, not the process by the second one.
  StartedRun run(dir.file("run"), 0);
  ASSERT_TRUE(run.started);
  waitForTheOpenings(run);
  ASSERT_FALSE(run.ended()) << run.diagnostic();
  ASSERT_TRUE(sendControlEvents(run, {CTRL_C_EVENT, CTRL_BREAK_EVENT}));
  EXPECT_EQ(run.finish(), 4);
  EXPECT_EQ(run.diagnostic(), kInterrupted);
}

}  // namespace

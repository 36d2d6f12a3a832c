// The real binary against hostile names and events: special files, two runs racing for the same
// names, the message file and the standard streams as level names, a pipe for a message file,
// write-protected files, odd message files, signals, the process's own memory limit and a
// terminal with input typed ahead. Each run must end as the README's failure section says and
// lose nothing that it did not write itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/sample_inputs.h"
#include "support/scratch_dir.h"

namespace {

const std::string kOpening = "MESH    dimension = 3 ElemType Triangular Nnode = 3\r\nCoordinates\r\n";
const std::string kEmptyMesh = kOpening + "end coordinates\r\n\r\nElements\r\nend elements\r\n";
// Eight points, one cell, values 0 and 1: a level of 5 crosses nothing.
const std::string kCubeField = "8\r\n0.5 0.5 0.5\r\n1.0\r\nv\r\n0\r\n1\r\n1\r\n1\r\n1\r\n1\r\n1\r\n1\r\n";

const std::string kOpenFailed =
    "The file cannot be opened or created (missing folder, no write right, read-only file or too "
    "many open files)";
const std::string kInUse = "The file is in use by another opener";
const std::string kInterrupted = "The run was interrupted (Ctrl-C, a termination or hang-up signal).\r\n";

// The text of the "ERROR" box.
std::string diagnosticOf(const std::string& standardError) {
  size_t at = standardError.rfind("ERROR\n");
  return at == std::string::npos ? standardError : standardError.substr(at + 6);
}

mode_t typeOf(const std::string& path, bool followLink) {
  struct stat status;
  int result = followLink ? stat(path.c_str(), &status) : lstat(path.c_str(), &status);
  return result == 0 ? status.st_mode & S_IFMT : 0;
}

// Whether the child has ended, leaving it to be waited for.
bool hasEnded(pid_t child) {
  siginfo_t info = {};
  return waitid(P_PID, id_t(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == child;
}

int exitStatusOf(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct HardeningTest : ::testing::Test {
  const std::string caseTable = ReadWholeFile(ISOMESH_SOURCE_DIR "/data/matcon.dat");
  const std::string messages = ReadWholeFile(ISOMESH_SOURCE_DIR "/data/isomesh.msg");
  std::string levelList = "1\r\n0.5 iso1.msh\r\n";
  std::string field = SampleSphereField();

  void writeInputs(const ScratchDir& dir, const std::string& folder = "", bool withMessages = true) const {
    dir.write(folder + "matcon.dat", caseTable);
    dir.write(folder + "Velmoran.txt", levelList);
    dir.write(folder + "field.txt", field);
    if (withMessages) dir.write(folder + "isomesh.msg", messages);
  }
  void expectInputsIntact(const ScratchDir& dir) const {
    EXPECT_EQ(dir.read("matcon.dat"), caseTable);
    EXPECT_EQ(dir.read("Velmoran.txt"), levelList);
    EXPECT_EQ(dir.read("field.txt"), field);
  }
  // Runs a shell command line in dir (the binary is $ISOMESH), standard input the answer.
  RunResult runShell(const ScratchDir& dir, const std::string& commandLine,
                     const std::string& answer = "field.txt\r\n") const {
    std::string script = dir.path() + ".sh";
    std::FILE* file = std::fopen(script.c_str(), "w");
    std::fprintf(file, "#!/bin/sh\nISOMESH='%s'\n%s\n", ISOMESH_BINARY, commandLine.c_str());
    std::fclose(file);
    chmod(script.c_str(), 0755);
    RunResult result = RunProgram(script, dir.path(), answer);
    unlink(script.c_str());
    return result;
  }
};

// ---- special files -------------------------------------------------------------------------

TEST_F(HardeningTest, SpecialFilesAreRefusedAndKept) {
  struct Case { const char* name; mode_t made; bool linked; };
  const Case cases[] = {
      {"a pipe", S_IFIFO, false},
      {"a device node", S_IFCHR, false},
      {"a link to a pipe", S_IFIFO, true},
      {"a link to a device node", S_IFCHR, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    levelList = "1\r\n0.5 m.msh\r\n";
    writeInputs(dir);
    const std::string special = dir.file(c.linked ? "special" : "m.msh");
    // The same device as /dev/null, made here, so a failing run cannot harm the system's own.
    int made = c.made == S_IFIFO ? mkfifo(special.c_str(), 0666)
                                 : mknod(special.c_str(), S_IFCHR | 0666, makedev(1, 3));
    if (made != 0) {
      std::printf("skipped, %s cannot be made here: %s\n", c.name, std::strerror(errno));
      continue;
    }
    if (c.linked) {
      ASSERT_EQ(symlink("special", dir.file("m.msh").c_str()), 0);
    }
    RunResult result = RunProgram(ISOMESH_BINARY, dir.path(), "field.txt\r\n");
    EXPECT_EQ(result.exitStatus, 4) << result.standardError;
    EXPECT_EQ(diagnosticOf(result.standardError), kOpenFailed + ", FILE=m.msh, UNIT=1.\r\n");
    EXPECT_EQ(typeOf(dir.file("m.msh"), false), c.linked ? S_IFLNK : c.made) << "the name was replaced";
    EXPECT_EQ(typeOf(special, false), c.made) << "the special file was deleted";
    expectInputsIntact(dir);
  }
}

TEST_F(HardeningTest, DanglingLinksAndLinksToRegularFilesAreReplacedAsBefore) {
  ScratchDir outside;
  outside.write("target.msh", "someone else's bytes\r\n");
  ScratchDir dir;
  levelList = "2\r\n5 dangling.msh\r\n5 outside.msh\r\n";
  field = kCubeField;
  writeInputs(dir);
  ASSERT_EQ(symlink("nowhere/at/all", dir.file("dangling.msh").c_str()), 0);
  ASSERT_EQ(symlink(outside.file("target.msh").c_str(), dir.file("outside.msh").c_str()), 0);
  RunResult result = RunProgram(ISOMESH_BINARY, dir.path(), "field.txt\r\n");
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  for (const char* name : {"dangling.msh", "outside.msh"}) {
    EXPECT_EQ(typeOf(dir.file(name), false), mode_t(S_IFREG)) << name;
    EXPECT_EQ(dir.read(name), kEmptyMesh) << name;
  }
  EXPECT_EQ(outside.read("target.msh"), "someone else's bytes\r\n");
}

// ---- two runs racing for the same names ----------------------------------------------------

// The console output of a run, on a pipe that holds 4096 bytes, is filled so that the run's
// messages up to the one just before the mesh files are opened fit in it, and that one does not:
// the run waits there until the test reads the pipe.
const std::string kMessagesBeforeOpenings =
    "\r\nNom del fitxer a convertir: \r\ninici de lectura de dades\r\nFinalitzaci\xF3 de lectura de dades";
constexpr size_t kPipeBytes = 4096;
constexpr size_t kRoomLeft = 10;   // less than "\r\ninici dels calculs"

// The run in folder with its console output on such a pipe, filled so that only messagesBefore
// and less than roomLeft bytes fit.
pid_t startHeldRun(const std::string& folder, int& consolePipe,
                   const std::string& messagesBefore = kMessagesBeforeOpenings,
                   size_t roomLeft = kRoomLeft) {
  int output[2];
  if (pipe(output) != 0 || fcntl(output[1], F_SETPIPE_SZ, int(kPipeBytes)) != int(kPipeBytes)) return -1;
  const std::string filler(kPipeBytes - roomLeft - messagesBefore.size(), '.');
  if (write(output[1], filler.data(), filler.size()) != ssize_t(filler.size())) return -1;
  pid_t child = fork();
  if (child == 0) {
    int answer = open((folder + "/answer.txt").c_str(), O_RDONLY);
    int errors = open((folder + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(answer, 0);
    dup2(output[1], 1);
    dup2(errors, 2);
    close(output[0]);
    if (chdir(folder.c_str()) != 0) _exit(127);
    execl(ISOMESH_BINARY, ISOMESH_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(output[1]);
  consolePipe = output[0];
  return child;
}

// Waits until the run stands at its last message before the openings (or has ended), or before
// the message that does not fit in roomLeft.
void waitAtTheOpenings(int consolePipe, pid_t child, size_t roomLeft = kRoomLeft) {
  for (;;) {
    int held = 0;
    if (ioctl(consolePipe, FIONREAD, &held) != 0 || size_t(held) >= kPipeBytes - roomLeft) return;
    if (hasEnded(child)) return;
    usleep(100);
  }
}

void drain(int consolePipe) {
  char chunk[kPipeBytes];
  while (read(consolePipe, chunk, sizeof chunk) > 0) {
  }
  close(consolePipe);
}


TEST_F(HardeningTest, TwoRunsRacingForTheSameNamesNeverLoseAFile) {
  constexpr int kLevels = 2000;
  constexpr int kTrials = 24;
  levelList = std::to_string(kLevels) + "\r\n";
  for (int level = 1; level <= kLevels; ++level)
    levelList += "5 '../s/m" + std::to_string(level) + "'\r\n";
  field = kCubeField;
  int contests = 0, lost = 0;
  for (int trial = 1; trial <= kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    ScratchDir dir;
    mkdir(dir.file("a").c_str(), 0755);
    mkdir(dir.file("b").c_str(), 0755);
    mkdir(dir.file("s").c_str(), 0755);
    writeInputs(dir, "a/");
    writeInputs(dir, "b/");
    dir.write("a/answer.txt", "field.txt\r\n");
    dir.write("b/answer.txt", "field.txt\r\n");
    int consoleA = -1, consoleB = -1;
    pid_t runA = startHeldRun(dir.file("a"), consoleA);
    pid_t runB = startHeldRun(dir.file("b"), consoleB);
    ASSERT_GT(runA, 0);
    ASSERT_GT(runB, 0);
    // Both wait on their console just before the openings; both are let go at once.
    waitAtTheOpenings(consoleA, runA);
    waitAtTheOpenings(consoleB, runB);
    int flags = fcntl(consoleA, F_GETFL);
    fcntl(consoleA, F_SETFL, flags | O_NONBLOCK);
    fcntl(consoleB, F_SETFL, flags | O_NONBLOCK);
    char chunk[kPipeBytes];
    (void)!read(consoleA, chunk, sizeof chunk);
    (void)!read(consoleB, chunk, sizeof chunk);
    fcntl(consoleA, F_SETFL, flags);
    fcntl(consoleB, F_SETFL, flags);
    drain(consoleA);
    drain(consoleB);
    const int statusA = exitStatusOf(runA), statusB = exitStatusOf(runB);
    const int statuses[] = {statusA, statusB};
    const char* folders[] = {"a", "b"};
    int incomplete = 0;
    for (int level = 1; level <= kLevels; ++level)
      if (dir.read("s/m" + std::to_string(level)) != kEmptyMesh) ++incomplete;
    EXPECT_TRUE(statusA == 0 || statusB == 0) << "both runs failed";
    for (int index = 0; index < 2; ++index) {
      if (statuses[index] == 0) continue;
      EXPECT_EQ(statuses[index], 4);
      EXPECT_EQ(diagnosticOf(ReadWholeFile(dir.file(folders[index]) + "/stderr.txt")).substr(0, kInUse.size()),
                kInUse);
    }
    EXPECT_EQ(incomplete, 0) << "a run ended with status 0 over mesh files it does not hold";
    if (statusA != statusB) ++contests;
    if (incomplete != 0) ++lost;
  }
  std::printf("[ race     ] %d trials, %d with one run failing on a name the other held, %d losing files\n",
              kTrials, contests, lost);
}

bool holdStill(pid_t process);

// The mesh files of a folder of the test, by name.
std::vector<std::pair<std::string, std::string>> filesIn(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int level = 1; level <= 3000; ++level) {
    std::string name = "m";
    name += std::to_string(level);   // not "m" + ...: GCC 12 misreads that form as an overlapping copy
    if (struct stat status; stat((folder + "/" + name).c_str(), &status) == 0)
      files.emplace_back(name, ReadWholeFile(folder + "/" + name));
  }
  return files;
}

TEST_F(HardeningTest, ASecondRunStartedAtAnyStepOfTheFirstChangesNothing) {
  // Run A writes the 3000 mesh files of a shared folder and is held still at a step; run B, of
  // the same names, starts then and runs to its end; then A goes on. B must fail with 160 having
  // changed nothing, and A must end with status 0 and the bytes of a run that met nobody.
  constexpr int kLevels = 3000;
  enum class Hold { MeshOpened, MeshFinished, BeforeMessage };
  struct Case { const char* step; Hold hold; const char* messagesBefore; };
  const std::string beforeFinishing = kMessagesBeforeOpenings + "\r\ninici dels calculs";
  const std::string beforeLast = beforeFinishing + "\r\nEscric connexions";
  const Case cases[] = {
      {"the openings, half of them done", Hold::MeshOpened, nullptr},
      {"between the sweep and the finishing", Hold::BeforeMessage, beforeFinishing.c_str()},
      {"the finishing, half of it done", Hold::MeshFinished, nullptr},
      {"every file finished, the last message to come", Hold::BeforeMessage, beforeLast.c_str()},
  };
  levelList = std::to_string(kLevels) + "\r\n";
  for (int level = 1; level <= kLevels; ++level) levelList += "5 '../s/m" + std::to_string(level) + "'\r\n";
  field = kCubeField;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    ScratchDir dir;
    for (const char* folder : {"a", "b", "s"}) mkdir(dir.file(folder).c_str(), 0755);
    writeInputs(dir, "a/");
    writeInputs(dir, "b/");
    dir.write("a/answer.txt", "field.txt\r\n");
    for (int level = 1; level <= kLevels; ++level) dir.write("s/m" + std::to_string(level), "an earlier mesh\r\n");
    int console = -1;
    const bool byPipe = c.hold == Hold::BeforeMessage;
    const std::string messagesBefore = byPipe ? std::string(c.messagesBefore) : std::string();
    pid_t runA = byPipe ? startHeldRun(dir.file("a"), console, messagesBefore, 9)
                        : startHeldRun(dir.file("a"), console, "", kPipeBytes - 1);
    ASSERT_GT(runA, 0);
    const std::string watched = dir.file("s/m1500");
    if (byPipe) {
      // The message waits for room on the pipe: the run stands still in its write.
      waitAtTheOpenings(console, runA, 9);
      const std::string waitChannel = "/proc/" + std::to_string(runA) + "/wchan";
      while (ReadWholeFile(waitChannel).find("pipe_write") == std::string::npos && !hasEnded(runA)) usleep(50);
    } else {
      // An opened file stays empty until its unit's buffer goes out; a finished one is whole.
      auto reached = [&] {
        std::string bytes = ReadWholeFile(watched);
        return c.hold == Hold::MeshOpened ? bytes != "an earlier mesh\r\n" : bytes == kEmptyMesh;
      };
      while (!reached() && !hasEnded(runA)) usleep(20);
      holdStill(runA);
    }
    ASSERT_FALSE(hasEnded(runA)) << "run A ended before its step: " << ReadWholeFile(dir.file("a/stderr.txt"));
    const auto beforeB = filesIn(dir.file("s"));
    RunResult runB = RunProgram(ISOMESH_BINARY, dir.file("b"), "field.txt\r\n");
    EXPECT_EQ(runB.exitStatus, 4) << runB.standardError;
    EXPECT_EQ(diagnosticOf(runB.standardError).substr(0, kInUse.size()), kInUse);
    EXPECT_TRUE(filesIn(dir.file("s")) == beforeB) << "run B changed the shared folder";
    if (!byPipe) kill(runA, SIGCONT);
    drain(console);
    EXPECT_EQ(exitStatusOf(runA), 0) << ReadWholeFile(dir.file("a/stderr.txt"));
    int wrong = 0;
    for (const auto& [name, bytes] : filesIn(dir.file("s"))) wrong += bytes == kEmptyMesh ? 0 : 1;
    EXPECT_EQ(filesIn(dir.file("s")).size(), size_t(kLevels));
    EXPECT_EQ(wrong, 0) << "run A's files are not its own";
  }
}

// ---- the message file and the standard streams as level names -----------------------------

TEST_F(HardeningTest, TheMessageFileAndTheStandardStreamsAreNotReplaced) {
  struct Case { const char* name; const char* level; const char* redirection; };
  const Case cases[] = {
      {"the message file here", "isomesh.msg", ""},
      {"the message file on PATH", "'b/isomesh.msg'", ""},
      {"standard input", "'/proc/self/fd/0'", "<answer.txt"},
      {"standard output", "'/proc/self/fd/1'", ">out.txt"},
      {"standard error", "'/proc/self/fd/2'", "2>err.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    levelList = std::string("2\r\n0.5 iso1.msh\r\n0.5 ") + c.level + "\r\n";
    const bool onPath = std::string(c.level) == "'b/isomesh.msg'";
    writeInputs(dir, "", !onPath);
    mkdir(dir.file("b").c_str(), 0755);
    if (onPath) dir.write("b/isomesh.msg", messages);
    dir.write("answer.txt", "field.txt\r\n");
    RunResult result = runShell(dir, std::string("PATH=\"$PWD/b:$PATH\" exec \"$ISOMESH\" ") + c.redirection);
    std::string standardError = result.standardError + dir.read("err.txt");
    EXPECT_EQ(result.exitStatus, 4) << standardError;
    std::string name = c.level;
    name.erase(std::remove(name.begin(), name.end(), '\''), name.end());
    EXPECT_EQ(diagnosticOf(standardError), kInUse + ", FILE=" + name + ", UNIT=2.\r\n");
    EXPECT_EQ(dir.read(onPath ? "b/isomesh.msg" : "isomesh.msg"), messages);
    EXPECT_EQ(dir.read("answer.txt"), "field.txt\r\n");
    std::string output = result.standardOutput + dir.read("out.txt");
    EXPECT_EQ(output.find("MESH"), std::string::npos) << "mesh records in the console output";
    EXPECT_EQ(standardError.find("MESH"), std::string::npos) << "mesh records in the error output";
    // Every name is checked before any file is made or replaced.
    EXPECT_FALSE(dir.exists("iso1.msh"));
    expectInputsIntact(dir);
  }
}

// ---- a pipe or a folder named like the message file ----------------------------------------

TEST_F(HardeningTest, APipeNamedLikeTheMessageFileIsPassedOver) {
  struct Case { const char* name; const char* pipe; const char* real; bool folderHere; };
  const Case cases[] = {
      {"a pipe here, the file on PATH", "isomesh.msg", "b/isomesh.msg", false},
      {"a folder here and a pipe on PATH before the file", "b/isomesh.msg", "c/isomesh.msg", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    writeInputs(dir, "", false);
    mkdir(dir.file("b").c_str(), 0755);
    mkdir(dir.file("c").c_str(), 0755);
    ASSERT_EQ(mkfifo(dir.file(c.pipe).c_str(), 0666), 0);
    dir.write(c.real, messages);
    if (c.folderHere) mkdir(dir.file("isomesh.msg").c_str(), 0755);
    // A hang would hold the test forever: timeout ends the run with status 124 instead.
    RunResult result = runShell(dir, "PATH=\"$PWD/b:$PWD/c:$PATH\" exec timeout 20 \"$ISOMESH\"",
                                "missing.txt\r\n");
    EXPECT_EQ(result.exitStatus, 4) << result.standardError;
    EXPECT_EQ(diagnosticOf(result.standardError), "The file does not exist, FILE=missing.txt, UNIT=50.\r\n");
    EXPECT_EQ(typeOf(dir.file(c.pipe), false), mode_t(S_IFIFO));
  }
}

// ---- write-protected files -----------------------------------------------------------------

TEST_F(HardeningTest, AFileWithoutWritePermissionIsReadOnlyForEveryone) {
  struct Case { const char* name; const char* file; const char* shown; };
  const Case cases[] = {
      {"an earlier mesh file", "iso1.msh", ", FILE=iso1.msh, UNIT=1.\r\n"},
      {"the field file", "field.txt", ", FILE=field.txt, UNIT=50.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    writeInputs(dir);
    const std::string earlier = "an earlier mesh\r\n";
    dir.write("iso1.msh", earlier);
    chmod(dir.file(c.file).c_str(), 0444);
    RunResult result = RunProgram(ISOMESH_BINARY, dir.path(), "field.txt\r\n");
    EXPECT_EQ(result.exitStatus, 4) << result.standardError;
    EXPECT_EQ(diagnosticOf(result.standardError), kOpenFailed + c.shown);
    EXPECT_EQ(dir.read("iso1.msh"), earlier);
    expectInputsIntact(dir);
  }
}

// ---- the message file's format -------------------------------------------------------------

TEST_F(HardeningTest, TextsAnywhereInTheMessageFileAndADefaultColumnText) {
  std::string padding;
  while (padding.size() < 40000) padding += "# a comment line that pushes the texts past 32 KiB\n";
  std::string withoutColumn = messages.substr(0, messages.find("COLUMN\t"));
  struct Case { const char* name; std::string messageFile; const char* answer; std::string fieldFile; std::string shown; };
  const Case cases[] = {
      {"texts after 40000 bytes of comments", "ISOMESH MESSAGES 1\n" + padding + "151\tThe file does not exist\n",
       "missing.txt\r\n", field, "The file does not exist, FILE=missing.txt, UNIT=50.\r\n"},
      {"no COLUMN line", withoutColumn, "field.txt\r\n", "729\r\n1.0 1.0 x\r\n",
       "A number without digits, or with more than 30 sign and digit characters, FILE=field.txt, "
       "UNIT=50 RECORD=2, COLUMN=9.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    field = c.fieldFile;
    writeInputs(dir, "", false);
    dir.write("isomesh.msg", c.messageFile);
    RunResult result = RunProgram(ISOMESH_BINARY, dir.path(), c.answer);
    EXPECT_EQ(result.exitStatus, 4) << result.standardError;
    EXPECT_EQ(diagnosticOf(result.standardError), c.shown);
  }
}

// ---- signals -------------------------------------------------------------------------------

// A run with its console output on a pipe that the test reads.
struct WatchedRun {
  pid_t child = -1;
  int output = -1;
  std::string standardOutput;
  std::string errorPath;

  // launcher: a program that runs the binary (its arguments, the binary last), as a supervisor
  // does; ownGroup: the run leads a process group of its own.
  WatchedRun(const ScratchDir& dir, const std::string& answer,
             const std::vector<std::string>& launcher = {}, bool ownGroup = false) {
    dir.write("answer.txt", answer);
    errorPath = dir.file("stderr.txt");
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return;
    child = fork();
    if (child == 0) {
      int input = open("answer.txt", O_RDONLY);
      int errors = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(input, 0);
      dup2(pipeEnds[1], 1);
      dup2(errors, 2);
      close(pipeEnds[0]);
      if (ownGroup) setpgid(0, 0);
      std::vector<char*> arguments;
      for (const std::string& argument : launcher) arguments.push_back(const_cast<char*>(argument.c_str()));
      arguments.push_back(const_cast<char*>(ISOMESH_BINARY));
      arguments.push_back(nullptr);
      execvp(arguments[0], arguments.data());
      _exit(127);
    }
    close(pipeEnds[1]);
    output = pipeEnds[0];
  }
  // Reads the console output until it holds text; false when the run ended first.
  bool waitFor(const std::string& text) {
    char chunk[4096];
    while (standardOutput.find(text) == std::string::npos) {
      ssize_t got = read(output, chunk, sizeof chunk);
      if (got <= 0) return false;
      standardOutput.append(chunk, size_t(got));
    }
    return true;
  }
  // Waits until the file is longer than byteCount, while the run lasts.
  bool waitForGrowth(const std::string& path, size_t byteCount) {
    for (;;) {
      struct stat status;
      if (stat(path.c_str(), &status) == 0 && size_t(status.st_size) > byteCount) return true;
      if (hasEnded(child)) return false;
      usleep(200);
    }
  }
  int finish() {
    char chunk[4096];
    for (ssize_t got; (got = read(output, chunk, sizeof chunk)) > 0;) standardOutput.append(chunk, size_t(got));
    close(output);
    return exitStatusOf(child);
  }
  std::string diagnostic() const { return diagnosticOf(ReadWholeFile(errorPath)); }
};

bool wholeRecords(const std::string& bytes) {
  return bytes.size() >= 2 && bytes.compare(bytes.size() - 2, 2, "\r\n") == 0;
}

TEST_F(HardeningTest, ASignalDuringTheOpeningsEndsTheRunBetweenLevels) {
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  const int levels = int(std::min<rlim_t>(15000, limit.rlim_max > 64 ? limit.rlim_max - 32 : 32));
  ScratchDir dir;
  levelList = std::to_string(levels) + "\r\n";
  for (int level = 1; level <= levels; ++level) levelList += "5 m" + std::to_string(level) + "\r\n";
  field = kCubeField;
  writeInputs(dir);
  const std::string stale = "an earlier mesh\r\n";
  for (int level = 1; level <= levels; ++level) dir.write("m" + std::to_string(level), stale);
  WatchedRun run(dir, "field.txt\r\n");
  ASSERT_TRUE(run.waitFor("inici dels calculs")) << run.standardOutput;
  // The signal comes once the openings are under way.
  while (dir.read("m50") == stale && !hasEnded(run.child))
    usleep(200);
  kill(run.child, SIGINT);
  EXPECT_EQ(run.finish(), 4);
  EXPECT_EQ(run.diagnostic(), kInterrupted);
  int opened = 0, untouched = 0;
  for (int level = 1; level <= levels; ++level) {
    std::string bytes = dir.read("m" + std::to_string(level));
    if (bytes == kOpening) {
      ++opened;
    } else if (bytes == stale) {
      ++untouched;
    } else {
      ADD_FAILURE() << "m" << level << " is neither its opening nor the earlier file: '" << bytes << "'";
    }
  }
  EXPECT_GE(opened, 50);
  EXPECT_GT(untouched, 0) << "the signal came after the openings";
  std::printf("[ signal   ] openings: %d of %d levels opened before the run ended\n", opened, levels);
  expectInputsIntact(dir);
}

struct SweepRun {
  std::string answer = "gyroid-80.txt\r\n";
  void make(const ScratchDir& dir, const std::string& caseTable) const {
    dir.write("matcon.dat", caseTable);
    dir.write("isomesh.msg", ReadWholeFile(ISOMESH_SOURCE_DIR "/data/isomesh.msg"));
    std::string command = std::string(ISOMESH_BINARY_DIR) + "/isomesh-field gyroid 80 2 " + dir.file("gyroid-80.txt");
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
};

TEST_F(HardeningTest, ASignalDuringTheSweepOrTheFinishingEndsTheRunBetweenRecords) {
  struct Case { const char* name; const char* marker; bool waitForGrowth; int signalNumber; const char* notReached; };
  const Case cases[] = {
      {"termination during the sweep", "inici dels calculs", true, SIGTERM, "Escric connexions"},
      {"hang-up during the finishing", "Escric connexions", false, SIGHUP, "Ja estic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    SweepRun sweep;
    sweep.make(dir, caseTable);
    WatchedRun run(dir, sweep.answer);
    ASSERT_TRUE(run.waitFor(c.marker)) << run.standardOutput;
    if (c.waitForGrowth) {
      ASSERT_TRUE(run.waitForGrowth(dir.file("gyroid-1.msh"), kOpening.size()));
    }
    kill(run.child, c.signalNumber);
    EXPECT_EQ(run.finish(), 4);
    EXPECT_EQ(run.diagnostic(), kInterrupted);
    EXPECT_EQ(run.standardOutput.find(c.notReached), std::string::npos) << "the signal came too late";
    int unfinished = 0;
    for (const char* name : {"gyroid-1.msh", "gyroid-2.msh"}) {
      std::string bytes = dir.read(name);
      EXPECT_EQ(bytes.compare(0, kOpening.size(), kOpening), 0) << name;
      EXPECT_TRUE(wholeRecords(bytes)) << name << " is cut inside a record";
      if (bytes.find("end elements") == std::string::npos) ++unfinished;
    }
    EXPECT_GT(unfinished, 0);
  }
}

// Both mesh files of a sweep run begun, cut between records, and one of them unfinished.
void expectWholeRecordsOfAnUnfinishedRun(const ScratchDir& dir) {
  int unfinished = 0;
  for (const char* name : {"gyroid-1.msh", "gyroid-2.msh"}) {
    std::string bytes = dir.read(name);
    EXPECT_EQ(bytes.compare(0, kOpening.size(), kOpening), 0) << name;
    EXPECT_TRUE(wholeRecords(bytes)) << name << " is cut inside a record";
    if (bytes.find("end elements") == std::string::npos) ++unfinished;
  }
  EXPECT_GT(unfinished, 0) << "the signal came after the run";
}

// Whether a signal is pending for the process (false once it has ended).
bool signalPending(pid_t process) {
  std::string status = ReadWholeFile("/proc/" + std::to_string(process) + "/status");
  for (const char* key : {"SigPnd:", "ShdPnd:"}) {
    size_t at = status.find(key);
    if (at == std::string::npos) continue;
    size_t end = status.find('\n', at);
    if (status.find_first_not_of("0\t ", at + std::strlen(key)) < end) return true;
  }
  return false;
}

bool processExists(pid_t process) { return ReadWholeFile("/proc/" + std::to_string(process) + "/status") != ""; }

// Waits until the process stands in a write call, as a write to a terminal whose output is
// stopped does (false when it has ended, or after a minute: a guard against a hang).
bool waitsInWrite(pid_t process) {
  const std::string calling = "/proc/" + std::to_string(process) + "/syscall";
  const std::string write = std::to_string(SYS_write) + " ";
  for (int look = 0; look < 600000; ++look) {
    const std::string call = ReadWholeFile(calling);
    if (call.empty()) return false;
    if (call.compare(0, write.size(), write) == 0) return true;
    usleep(100);
  }
  return false;
}

// Stops the process and waits until it stands still: a signal sent to it then waits until it goes
// on (false when it has ended).
bool holdStill(pid_t process) {
  kill(process, SIGSTOP);
  for (;;) {
    std::string status = ReadWholeFile("/proc/" + std::to_string(process) + "/status");
    size_t at = status.find("State:");
    if (at == std::string::npos) return false;
    size_t state = status.find_first_not_of("\t ", at + 6);
    if (state != std::string::npos && (status[state] == 'T' || status[state] == 'Z')) return status[state] == 'T';
    usleep(50);
  }
}

// Lets a held process go on once the signal sent to it waits, and returns when it has taken it.
void letGoWith(pid_t process) {
  while (!signalPending(process) && processExists(process)) usleep(50);
  kill(process, SIGCONT);
  while (signalPending(process)) usleep(50);
}

// The process that runs the binary: the child itself, or the one its launcher started.
pid_t runProcess(pid_t child, bool launched) {
  if (!launched) return child;
  const std::string children = "/proc/" + std::to_string(child) + "/task/" + std::to_string(child) + "/children";
  for (;;) {
    std::string listed = ReadWholeFile(children);
    if (!listed.empty()) return pid_t(std::atoi(listed.c_str()));
    if (hasEnded(child)) return child;
    usleep(100);
  }
}

// Sends a signal while the run is held still, so that it cannot end before the signal comes,
// and lets it go once the signal waits for it; returns when the run has taken it.
void sendToTheHeldRun(pid_t run, pid_t target, int signalNumber) {
  bool held = holdStill(run);
  kill(target, signalNumber);
  if (held) letGoWith(run);
}

TEST_F(HardeningTest, RequestsThatComeTogetherAreOne) {
  // timeout passes a signal it gets, or its own at the end of its time, to the program and then
  // to the program's process group: the program gets it twice at once. A supervisor may signal
  // the process and its group the same way. The second comes once the first has been taken, as
  // it does when the program runs on a CPU of its own, before the run has reacted. The run is held
  // still while the first is sent, so that it cannot be over before.
  struct Case {
    const char* name;
    std::vector<std::string> launcher;
    bool ownGroup;
    int signalNumber;
    bool firstToGroup;   // the first to the child's group, else to the child (the launcher or the run)
    bool secondToGroup;  // a second one to the run's group, once the first is taken
    int exitStatus;
  };
  const Case cases[] = {
      {"timeout told to end", {"timeout", "600"}, false, SIGTERM, false, false, 4},
      {"timeout's time running out", {"timeout", "600"}, false, SIGALRM, false, false, 124},
      {"the process, then its group", {}, true, SIGTERM, false, true, 4},
      {"two Ctrl-C to the group", {}, true, SIGINT, true, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    SweepRun sweep;
    sweep.make(dir, caseTable);
    WatchedRun run(dir, sweep.answer, c.launcher, c.ownGroup);
    ASSERT_TRUE(run.waitFor("inici dels calculs")) << run.standardOutput;
    ASSERT_TRUE(run.waitForGrowth(dir.file("gyroid-1.msh"), kOpening.size()));
    const pid_t runner = runProcess(run.child, !c.launcher.empty());
    sendToTheHeldRun(runner, c.firstToGroup ? -run.child : run.child, c.signalNumber);
    if (c.secondToGroup) kill(-run.child, c.signalNumber);
    EXPECT_EQ(run.finish(), c.exitStatus);
    EXPECT_EQ(run.diagnostic(), kInterrupted);
    expectWholeRecordsOfAnUnfinishedRun(dir);
  }
}

// ---- the memory limit of the process's own control group -----------------------------------

TEST_F(HardeningTest, TheOwnControlGroupsMemoryLimitIsHeeded) {
  // A private mount namespace shows the run a control-group hierarchy made here, with a limit of
  // 100 MB two levels below its root, and a /proc/self/cgroup that places the run there.
  struct Case { const char* name; const char* selfGroups; const char* limitFile; };
  const Case cases[] = {
      {"unified hierarchy", "0::/outer/inner\n", "groups/outer/inner/memory.max"},
      {"memory controller of its own", "4:memory:/outer/inner\n0::/\n",
       "groups/memory/outer/inner/memory.limit_in_bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    levelList = "1\r\n0.5 iso1.msh\r\n";
    field = "50000000\r\n1.0 1.0 1.0\r\n0.25\r\nv\r\n";   // 200 MB of values
    writeInputs(dir);
    std::string folder = c.limitFile;
    folder = folder.substr(0, folder.rfind('/'));
    ASSERT_EQ(std::system(("mkdir -p '" + dir.file(folder) + "'").c_str()), 0);
    dir.write(c.limitFile, "100000000\n");
    dir.write("self-cgroup", c.selfGroups);
    RunResult result = runShell(dir,
        "unshare -m sh -c 'mount --bind groups /sys/fs/cgroup && mount --bind self-cgroup /proc/$$/cgroup"
        " || exit 90; exec \"$0\"' \"$ISOMESH\"");
    if (result.exitStatus == 90)
      GTEST_SKIP() << "no private mount namespace can be had here: " << result.standardError;
    EXPECT_EQ(result.exitStatus, 4) << result.standardError;
    EXPECT_EQ(diagnosticOf(result.standardError), "Not enough memory for the tables of the run.\r\n");
  }
}

// ---- closed streams and the kernel's own files ----------------------------------------------

TEST_F(HardeningTest, ClosedStreamsAndTheKernelsOwnFilesHaveTheirOwnTexts) {
  struct Case { const char* name; const char* level; const char* redirection; const char* shown; };
  const Case cases[] = {
      {"standard input closed", "iso1.msh", "<&-",
       "The standard input or output is closed, so there is no console to use, FILE=STDIN, UNIT=*.\r\n"},
      {"standard output closed", "iso1.msh", ">&- <answer.txt",
       "The standard input or output is closed, so there is no console to use, FILE=STDOUT, UNIT=*.\r\n"},
      {"a level of the kernel's own", "'/proc/self/comm'", "<answer.txt",
       "The file cannot be opened or created (missing folder, no write right, read-only file or too "
       "many open files), FILE=/proc/self/comm, UNIT=1.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    levelList = std::string("1\r\n0.5 ") + c.level + "\r\n";
    writeInputs(dir);
    dir.write("answer.txt", "field.txt\r\n");
    RunResult result = runShell(dir, std::string("exec \"$ISOMESH\" ") + c.redirection + " 2>err.txt");
    EXPECT_EQ(result.exitStatus, 4) << dir.read("err.txt");
    EXPECT_EQ(diagnosticOf(dir.read("err.txt")), c.shown);
    expectInputsIntact(dir);
  }
}

TEST_F(HardeningTest, AClosedPipeIsToldAsSuch) {
  ScratchDir dir;
  writeInputs(dir);
  dir.write("answer.txt", "field.txt\r\n");
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);   // the reader is gone before the first message
  pid_t child = fork();
  if (child == 0) {
    int input = open("answer.txt", O_RDONLY);
    int errors = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(input, 0);
    dup2(ends[1], 1);
    dup2(errors, 2);
    execl(ISOMESH_BINARY, ISOMESH_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ends[1]);
  EXPECT_EQ(exitStatusOf(child), 4);
  EXPECT_EQ(diagnosticOf(dir.read("err.txt")),
            "The reader of the output has gone (a closed pipe), FILE=STDOUT, UNIT=* RECORD=1, COLUMN=0.\r\n");
}

// ---- a terminal ----------------------------------------------------------------------------

// A run on a pseudo-terminal: input written to the terminal as if typed, output read back.
struct TerminalRun {
  int master = -1;
  int slave = -1;
  pid_t child = -1;
  std::string screen;

  // controlling: the terminal is the run's controlling terminal, so Ctrl-C typed on it signals
  // the run's process group.
  explicit TerminalRun(const ScratchDir& dir, bool errorToTerminal = true, bool controlling = false) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    std::string errorPath = dir.file("stderr.txt");
    child = fork();
    if (child == 0) {
      if (controlling && (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0)) _exit(126);
      dup2(slave, 0);
      dup2(slave, 1);
      if (errorToTerminal) dup2(slave, 2);
      else dup2(open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      close(master);
      execl(ISOMESH_BINARY, ISOMESH_BINARY, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~TerminalRun() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  void type(const std::string& bytes) const { (void)!write(master, bytes.data(), bytes.size()); }
  // Reads the terminal until it shows text; false when it stops first.
  bool waitFor(const std::string& text) {
    char chunk[4096];
    while (screen.find(text) == std::string::npos) {
      struct pollfd ready = {master, POLLIN, 0};
      if (poll(&ready, 1, 60000) <= 0) return false;   // a guard against a hang, not a timing
      ssize_t got = read(master, chunk, sizeof chunk);
      if (got <= 0) return false;
      screen.append(chunk, size_t(got));
    }
    return true;
  }
  // What is still waiting to be read on the terminal once the run has ended.
  std::string unread() const {
    int flags = fcntl(slave, F_GETFL);
    fcntl(slave, F_SETFL, flags | O_NONBLOCK);
    char chunk[256];
    ssize_t got = read(slave, chunk, sizeof chunk);
    return got > 0 ? std::string(chunk, size_t(got)) : "";
  }
};

TEST_F(HardeningTest, EnterTypedAheadDoesNotDismissTheBoxes) {
  struct Case { const char* name; const char* answer; const char* caption; int exitStatus; };
  const Case cases[] = {
      {"pause", "field.txt\n", "PAUSE", 0},
      {"diagnostic", "missing.txt\n", "ERROR", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    writeInputs(dir);
    TerminalRun run(dir);
    ASSERT_GT(run.child, 0);
    run.type(std::string(c.answer) + "\n");   // the answer, and an Enter typed ahead
    ASSERT_TRUE(run.waitFor(std::string(c.caption) + "\r\n")) << run.screen;
    // The box is up: this Enter dismisses it, and a box dismissed by the one typed ahead leaves
    // it unread on the terminal.
    run.type("\n");
    EXPECT_EQ(exitStatusOf(run.child), c.exitStatus);
    EXPECT_EQ(run.unread(), "") << "the Enter typed ahead dismissed the box";
  }
}

TEST_F(HardeningTest, ControlBytesOfANameAreShownEscapedOnATerminal) {
  ScratchDir dir;
  levelList = "1\r\n0.5 '\x1B[2Jno/m'\r\n";
  writeInputs(dir);
  TerminalRun run(dir);
  ASSERT_GT(run.child, 0);
  run.type("field.txt\n");
  ASSERT_TRUE(run.waitFor("UNIT=1.")) << run.screen;
  run.type("\n");
  EXPECT_EQ(exitStatusOf(run.child), 4);
  EXPECT_NE(run.screen.find("FILE=\\x1B[2Jno/m, UNIT=1."), std::string::npos) << run.screen;
  EXPECT_EQ(run.screen.find('\x1B'), std::string::npos) << "a raw escape reached the terminal";
}

TEST_F(HardeningTest, TwoCtrlCOnATerminalAreOneAndALaterOneEndsTheRunAtOnce) {
  struct Case { const char* name; bool laterCtrlC; int exitStatus; };
  const Case cases[] = {
      {"two, then Enter on the box", false, 4},
      {"a later one while the box waits", true, 128 + SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    writeInputs(dir);
    TerminalRun run(dir, true, true);
    ASSERT_GT(run.child, 0);
    ASSERT_TRUE(run.waitFor("convertir: ")) << run.screen;
    // Ctrl-S stops the terminal's output, so the run reads its answer and then waits in its next
    // message. A Ctrl-C lets the output go on; the Ctrl-S typed with the first stops it again, so
    // the second comes once the run has taken the first but before it has seen it, whatever the
    // time between them (and no message of the run is written yet that the terminal's flush at a
    // Ctrl-C could drop). The second lets the run go on.
    run.type("\x13" "field.txt\n");
    ASSERT_TRUE(waitsInWrite(run.child)) << run.screen;
    run.type("\x03" "\x13");
    while (signalPending(run.child)) usleep(50);
    ASSERT_TRUE(waitsInWrite(run.child)) << run.screen;
    run.type("\x03");
    ASSERT_TRUE(run.waitFor("ERROR\r\n")) << run.screen;
    ASSERT_TRUE(run.waitFor("interrupted")) << run.screen;
    if (c.laterCtrlC) {
      usleep(1500000);   // well past the requests that count as one
      run.type("\x03");
    } else {
      run.type("\n");
    }
    EXPECT_EQ(exitStatusOf(run.child), c.exitStatus);
    EXPECT_FALSE(dir.exists("iso1.msh")) << "the run went on past the request";
    expectInputsIntact(dir);
  }
}

TEST_F(HardeningTest, TheBoxStartsALineOfItsOwnWhenBothOutputsGoToOneFile) {
  struct Case { const char* name; const char* answer; const char* caption; };
  const Case cases[] = {
      {"pause", "field.txt\r\n", "PAUSE\n"},
      {"diagnostic", "missing.txt\r\n", "ERROR\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    writeInputs(dir);
    RunResult result = runShell(dir, "exec \"$ISOMESH\" >log.txt 2>&1", c.answer);
    const std::string log = dir.read("log.txt");
    size_t at = log.find(c.caption);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_TRUE(at > 0 && log[at - 1] == '\n') << "the caption does not start a line: " << log;
  }
}

}  // namespace

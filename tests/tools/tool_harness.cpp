// Test helpers for the mesh tools.
#include "tool_harness.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace toolstest {

// Up to 100 random names are tried. When none can be created path_ stays empty, which is the state
// the destructor tests for.
ScratchFolder::ScratchFolder() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    std::filesystem::path candidate =
        std::filesystem::temp_directory_path() / ("isomesh-tools-" + std::to_string(random() % 1000000000));
    std::error_code error;
    // create_directory returns false for a folder that already exists, so a name in use leads to
    // another attempt and two tests running at once do not share a folder. The generic form has
    // forward slashes, which match the "/" that file() joins with.
    if (std::filesystem::create_directory(candidate, error)) path_ = candidate.generic_string();
  }
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  // The overload with an error code does not throw, so a file that cannot be removed does not end
  // the test program from a destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

// A missing file reads as an empty string, the same as an empty one. Binary mode keeps the bytes
// exact on Windows too, where text mode would turn CR LF into LF.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The stream closes on return, so a tool started next finds the bytes in the file.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Links are followed: a folder counts as existing, a link whose target is missing does not.
bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

#ifdef _WIN32

// One argument as the C runtime's command-line parsing reads it back: in quotes, with each quote
// and the backslashes before it (or before the closing quote) escaped.
static std::string quotedArgument(const std::string& argument) {
  std::string text = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only in front of a quote. One backslash and a quote become
    // three backslashes and a quote (2 * 1 + 1), while the one in a\b is copied as it is.
    text.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    text += c;
  }
  return text.append(2 * backslashes, '\\') + "\"";
}

// A file for one standard handle of the child, inherited by it.
static HANDLE inheritableFile(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     &attributes, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

ToolRun RunTool(const std::string& program, const std::vector<std::string>& arguments,
                const std::string& folder, const std::string& standardInputPath, const ToolLimits& limits) {
  std::string outPath = folder + "/.stdout", errPath = folder + "/.stderr";
  ToolRun run;
  HANDLE in = inheritableFile(standardInputPath == "/dev/null" ? "NUL" : standardInputPath, GENERIC_READ,
                              OPEN_EXISTING);
  HANDLE out = inheritableFile(outPath, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = inheritableFile(errPath, GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  // No application name: the system then finds the program as a shell would, ".exe" added.
  std::string commandLine = quotedArgument(program);
  for (const std::string& argument : arguments) commandLine.append(" ").append(quotedArgument(argument));
  PROCESS_INFORMATION process{};
  if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
      CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, folder.c_str(),
                     &startup, &process)) {
    // Of the limits only the wall time has a form here: a run past it is ended.
    DWORD wait = limits.wallSeconds > 0 ? DWORD(limits.wallSeconds) * 1000 : INFINITE;
    DWORD exitCode = 0;
    // A run that is ended here keeps exitStatus -1. Termination is only requested by the call, so
    // the second wait makes sure the process is gone before its output files are read and removed.
    if (WaitForSingleObject(process.hProcess, wait) == WAIT_TIMEOUT) {
      TerminateProcess(process.hProcess, 1);
      WaitForSingleObject(process.hProcess, INFINITE);
    } else if (GetExitCodeProcess(process.hProcess, &exitCode)) {
      run.exitStatus = int(exitCode);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  for (HANDLE handle : {in, out, err})
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  run.standardOutput = ReadBytes(outPath);
  run.standardError = ReadBytes(errPath);
  std::error_code ignored;
  std::filesystem::remove(outPath, ignored);
  std::filesystem::remove(errPath, ignored);
  return run;
}

#else

// The child sets its own limits between fork and exec, so they bind the tool and not the test
// program. The parent waits, then collects the output from two files in the folder.
ToolRun RunTool(const std::string& program, const std::vector<std::string>& arguments,
                const std::string& folder, const std::string& standardInputPath, const ToolLimits& limits) {
  std::string outPath = folder + "/.stdout", errPath = folder + "/.stderr";
  ToolRun run;
  pid_t child = fork();
  if (child == 0) {
    int in = open(standardInputPath.c_str(), O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The files are opened before chdir, so a relative input path counts from the caller's folder,
    // but a relative program path is looked up from the new one. _exit leaves out the exit
    // handlers and buffered output copied from the test program.
    if (in < 0 || out < 0 || err < 0 || chdir(folder.c_str()) != 0) _exit(127);
    dup2(in, 0), dup2(out, 1), dup2(err, 2);
    rlimit cpu{rlim_t(limits.cpuSeconds), rlim_t(limits.cpuSeconds)};
    if (limits.cpuSeconds != 0) setrlimit(RLIMIT_CPU, &cpu);
    if (limits.wallSeconds != 0) alarm(unsigned(limits.wallSeconds));   // the alarm outlives the exec
#ifndef __SANITIZE_ADDRESS__   // the sanitizer's shadow memory takes terabytes of address space
    rlimit space{rlim_t(limits.addressSpaceBytes), rlim_t(limits.addressSpaceBytes)};
    if (limits.addressSpaceBytes != 0) setrlimit(RLIMIT_AS, &space);
#endif
    rlimit size{rlim_t(limits.fileSizeBytes), rlim_t(limits.fileSizeBytes)};
    // An ignored signal stays ignored across exec, so the write returns an error the tool can
    // report instead of killing it. The limit also holds for .stdout and .stderr, which are
    // regular files.
    if (limits.fileSizeBytes != 0) setrlimit(RLIMIT_FSIZE, &size), signal(SIGXFSZ, SIG_IGN);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // execv returns only when it fails, so status 127 stands for a tool that was never started.
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return run;
  // A run stopped by a signal, such as the alarm's, gives -1 and so cannot pass for a refusal with
  // status 1. What it printed until then is still read.
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.standardOutput = ReadBytes(outPath);
  run.standardError = ReadBytes(errPath);
  std::filesystem::remove(outPath);
  std::filesystem::remove(errPath);
  return run;
}

#endif

// The order matters: the level list is copied after the generator has run, so that it replaces the
// generator's, and before the converter starts. The converter gets no arguments and takes its
// answers from standard input.
bool MakeExampleSpheres(const std::string& folder) {
  std::filesystem::copy_file(ISOMESH_SOURCE_DIR "/data/matcon.dat", folder + "/matcon.dat");
  ToolRun field = RunTool(ISOMESH_FIELD_BINARY, {"sphere", "40", "2", "sphere-40.txt"}, folder);
  EXPECT_EQ(field.exitStatus, 0) << field.standardError;
  // The example's level list, not the generator's: its names are the README's.
  std::filesystem::copy_file(ISOMESH_SOURCE_DIR "/examples/Velmoran.txt", folder + "/Velmoran.txt",
                             std::filesystem::copy_options::overwrite_existing);
  ToolRun conversion = RunTool(ISOMESH_BINARY, {}, folder, ISOMESH_SOURCE_DIR "/examples/answer.txt");
  EXPECT_EQ(conversion.exitStatus, 0) << conversion.standardError;
  return field.exitStatus == 0 && conversion.exitStatus == 0 && FileExists(folder + "/sphere-05.msh") &&
         FileExists(folder + "/sphere-08.msh");
}

std::string MeshFileWithAsterisks(const std::vector<std::string>& coordinateColumns) {
  std::string text = "MESH    dimension = 3 ElemType Triangular Nnode = 3\r\nCoordinates\r\n";
  for (const std::string& columns : coordinateColumns) text += "******" + columns + "\r\n";
  text += "end coordinates\r\n\r\nElements\r\n";
  // One element line for every three vertex records, rounded down: 300000 records give 100000
  // triangles, and 7 records give 2.
  for (size_t t = 0; t < coordinateColumns.size() / 3; ++t) text += " ****** ****** ****** ******\r\n";
  return text + "end elements\r\n";
}

}  // namespace toolstest

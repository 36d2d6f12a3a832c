// Scratch directories and the runner of the real binary.
#include "support/scratch_dir.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <map>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

// The system's temporary folder, or /tmp when it names none.
static fs::path temporaryFolder() {
  std::error_code error;
  fs::path folder = fs::temp_directory_path(error);
  return error ? fs::path("/tmp") : folder;
}

// Makes the folder under a random name and moves the whole process into it, so relative paths used
// by a test land there. The destructor undoes both steps, which means that nested instances must
// end in reverse order.
ScratchDir::ScratchDir() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; path_.empty(); ++attempt) {
    if (attempt == 100) std::abort();
    fs::path candidate = temporaryFolder() / ("isomesh-test-" + std::to_string(random() % 1000000000));
    std::error_code error;
    // create_directory returns false for a folder that already exists as well as for an error.
    // Only a folder made by this very call sets path_ and ends the loop, so two test processes
    // never share one; after 100 failed attempts the process aborts.
    if (fs::create_directory(candidate, error)) path_ = candidate.string();
  }
  previous_ = fs::current_path().string();
  fs::current_path(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The folder is left before it is removed, because Windows does not delete a directory that is a
  // process's current one. If the previous folder is gone, the temporary folder takes its place.
  // Each call takes an error code, so that a failed cleanup does not throw out of the destructor.
  fs::current_path(previous_, ignored);
  if (ignored) fs::current_path(temporaryFolder(), ignored);
  // Owner rights come back first: on POSIX the entries of a folder without write permission cannot
  // be unlinked, and remove_all would leave them behind.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

void ScratchDir::write(const std::string& name, const std::string& bytes) const {
  // Binary mode keeps "\r\n" and a lone "\n" exactly as the test gave them, on Windows too. The
  // stream closes on return, so the bytes can be read as soon as this call ends.
  std::ofstream stream(file(name), std::ios::binary | std::ios::trunc);
  stream.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string ScratchDir::read(const std::string& name) const { return ReadWholeFile(file(name)); }

bool ScratchDir::exists(const std::string& name) const {
  std::error_code ignored;
  return fs::exists(file(name), ignored);
}

std::string ReadWholeStream(std::FILE* stream) {
  std::string bytes;
  // Besides going back to the start, rewind clears the stream's end-of-file and error marks, so a
  // stream already read to its end can be read again. It is left at its end.
  std::rewind(stream);
  char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, stream)) > 0) bytes.append(chunk, got);
  return bytes;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << stream.rdbuf();
  return bytes.str();
}

#ifdef _WIN32

// A file for one standard handle of the child, inherited by it.
static HANDLE inheritableFile(const std::string& path, DWORD access, DWORD disposition) {
  // The TRUE marks the handle as inheritable; without it the child could not use the handle even
  // though CreateProcessA is told to pass handles on.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     &attributes, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// This process's environment with the extra entries in place of those of the same name, as the
// block CreateProcessA takes.
static std::string environmentBlock(const std::vector<std::string>& extraEnvironment) {
  std::map<std::string, std::string> entries;   // by upper-case name: Windows names ignore case
  auto add = [&entries](const std::string& entry) {
    // The search skips the first character because Windows keeps entries whose names begin with an
    // equals sign: "=C:=C:\work" has the name "=C:". An entry with no later equals sign is
    // dropped.
    size_t equals = entry.find('=', 1);
    if (equals == std::string::npos) return;
    std::string key = entry.substr(0, equals);
    for (char& c : key) c = char(std::toupper(static_cast<unsigned char>(c)));
    entries[key] = entry;
  };
  char* current = GetEnvironmentStringsA();
  // The block is a run of zero-terminated strings, and an empty string ends it.
  for (const char* entry = current; *entry != 0; entry += std::strlen(entry) + 1) add(entry);
  FreeEnvironmentStringsA(current);
  // Added after the inherited entries, so an extra one replaces the entry of the same name,
  // whatever the case of its letters.
  for (const std::string& entry : extraEnvironment) add(entry);
  std::string block;
  for (const auto& [key, entry] : entries) block += entry + '\0';
  // The zero added here follows the last entry's own zero, and the pair ends the block.
  return block + '\0';
}

RunResult RunProgram(const std::string& program, const std::string& directory,
                     const std::string& stdinBytes,
                     const std::vector<std::string>& extraEnvironment) {
  RunResult result;
  // Standard input and the two outputs go through files, so no pipe can fill and stall.
  fs::path base = temporaryFolder() / ("isomesh-run-" + std::to_string(GetCurrentProcessId()) + "-" +
                                       std::to_string(GetTickCount64()));
  const std::string inputPath = base.string() + ".in", outputPath = base.string() + ".out",
                    errorPath = base.string() + ".err";
  {
    // The inner scope closes this stream before the child's handle is opened, so all the input is
    // in the file when the child starts to read.
    std::ofstream input(inputPath, std::ios::binary);
    input.write(stdinBytes.data(), std::streamsize(stdinBytes.size()));
  }
  HANDLE input = inheritableFile(inputPath, GENERIC_READ, OPEN_EXISTING);
  HANDLE output = inheritableFile(outputPath, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE error = inheritableFile(errorPath, GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;
  PROCESS_INFORMATION process{};
  // The quotes keep a program path with blanks in one piece as the child's first argument.
  std::string commandLine = "\"" + program + "\"";
  std::string environment = environmentBlock(extraEnvironment);
  if (input != INVALID_HANDLE_VALUE && output != INVALID_HANDLE_VALUE &&
      error != INVALID_HANDLE_VALUE &&
      CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                     environment.data(), directory.c_str(), &startup, &process)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 0;
    if (GetExitCodeProcess(process.hProcess, &exitCode)) result.exitStatus = int(exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  // Reached whether or not the child started, so each handle that did open is closed before its
  // file is read and removed. Without a start, exitStatus keeps its -1.
  for (HANDLE handle : {input, output, error})
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  result.standardOutput = ReadWholeFile(outputPath);
  result.standardError = ReadWholeFile(errorPath);
  std::error_code ignored;
  for (const std::string& path : {inputPath, outputPath, errorPath}) fs::remove(path, ignored);
  return result;
}

#else

// Closes every descriptor above last, in a child before it runs a program.
static void closeDescriptorsAbove(int last) {
  // One call closes the whole range. A kernel without it returns an error, and the loop below then
  // closes descriptors one by one, up to the process's limit or 65536 when that limit is unknown
  // or larger.
  if (close_range(unsigned(last) + 1, ~0u, 0) == 0) return;
  long most = sysconf(_SC_OPEN_MAX);
  for (int descriptor = last + 1; descriptor < (most > 0 && most < 65536 ? int(most) : 65536); ++descriptor)
    (void)close(descriptor);
}

static std::string drain(int descriptor) {
  std::string bytes;
  char chunk[65536];
  for (;;) {
    // Zero is the end of the file and a negative result an error; both end the loop with what has
    // been read so far.
    ssize_t got = read(descriptor, chunk, sizeof chunk);
    if (got <= 0) break;
    bytes.append(chunk, size_t(got));
  }
  return bytes;
}

RunResult RunProgram(const std::string& program, const std::string& directory,
                     const std::string& stdinBytes,
                     const std::vector<std::string>& extraEnvironment) {
  RunResult result;
  // Standard input and the two outputs go through files, so no pipe can fill and stall.
  char inputPath[] = "/tmp/isomesh-stdin-XXXXXX";
  char outputPath[] = "/tmp/isomesh-stdout-XXXXXX";
  char errorPath[] = "/tmp/isomesh-stderr-XXXXXX";
  // mkstemp writes the chosen name over the X's in each array, so the arrays hold the real paths
  // when they are unlinked at the end.
  int input = mkstemp(inputPath), output = mkstemp(outputPath), error = mkstemp(errorPath);
  if (input < 0 || output < 0 || error < 0) return result;
  if (write(input, stdinBytes.data(), stdinBytes.size()) != ssize_t(stdinBytes.size())) return result;
  // The child's descriptor shares this file offset. Without the seek it would start behind the
  // last byte written and see an empty input.
  lseek(input, 0, SEEK_SET);
  pid_t child = fork();
  if (child == 0) {
    dup2(input, 0);
    dup2(output, 1);
    dup2(error, 2);
    // The program gets the three standard streams and nothing else, whatever the test process
    // was given (a descriptor left open by whoever started the tests counts against the open-file
    // limits the tests set).
    closeDescriptorsAbove(2);
    // _exit ends the child without running the exit handlers or flushing the stdio buffers it
    // copied from the test process. 127 is the status shells use for a command that could not be
    // run.
    if (chdir(directory.c_str()) != 0) _exit(127);
    // putenv keeps the pointer it is given, so each entry gets a copy of its own; execl then
    // passes the changed environment on.
    for (const std::string& entry : extraEnvironment) putenv(strdup(entry.c_str()));
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child ended by signal 11 gives 128 + 11 = 139.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The child's writes moved the shared offsets to the end, so both files go back to their start
  // before they are read.
  lseek(output, 0, SEEK_SET);
  lseek(error, 0, SEEK_SET);
  result.standardOutput = drain(output);
  result.standardError = drain(error);
  close(input);
  close(output);
  close(error);
  unlink(inputPath);
  unlink(outputPath);
  unlink(errorPath);
  return result;
}

#endif

// Scratch directories and the child-process runner of the tests.
#include "support/scratch_dir.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

ScratchDir::ScratchDir() {
  char pattern[] = "/tmp/isomesh-test-XXXXXX";
  char* made = mkdtemp(pattern);
  if (made == nullptr) std::abort();
  path_ = made;
  char* current = getcwd(nullptr, 0);
  previous_ = current != nullptr ? current : "/";
  std::free(current);
  if (chdir(path_.c_str()) != 0) std::abort();
}

ScratchDir::~ScratchDir() {
  if (chdir(previous_.c_str()) != 0) (void)chdir("/");
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void ScratchDir::write(const std::string& name, const std::string& bytes) const {
  std::ofstream stream(file(name), std::ios::binary | std::ios::trunc);
  stream.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string ScratchDir::read(const std::string& name) const { return ReadWholeFile(file(name)); }

bool ScratchDir::exists(const std::string& name) const {
  return access(file(name).c_str(), F_OK) == 0;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << stream.rdbuf();
  return bytes.str();
}

static std::string drain(int descriptor) {
  std::string bytes;
  char chunk[65536];
  for (;;) {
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
  int input = mkstemp(inputPath), output = mkstemp(outputPath), error = mkstemp(errorPath);
  if (input < 0 || output < 0 || error < 0) return result;
  if (write(input, stdinBytes.data(), stdinBytes.size()) != ssize_t(stdinBytes.size())) return result;
  lseek(input, 0, SEEK_SET);
  pid_t child = fork();
  if (child == 0) {
    dup2(input, 0);
    dup2(output, 1);
    dup2(error, 2);
    if (chdir(directory.c_str()) != 0) _exit(127);
    for (const std::string& entry : extraEnvironment) putenv(strdup(entry.c_str()));
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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

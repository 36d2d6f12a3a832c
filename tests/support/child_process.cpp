// Forked children for tests of code that ends the process.
#include "support/child_process.h"

#ifdef _WIN32

#include <gtest/gtest.h>

// Windows has no fork: the tests that need one are left out of its suite, and one that slips
// in fails here rather than passing unseen.
RunResult RunInChild(const std::function<void()>&, const std::string&) {
  ADD_FAILURE() << "a forked child is not available on this system";
  return RunResult{};
}

#else

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

RunResult RunInChild(const std::function<void()>& body, const std::string& stdinBytes) {
  RunResult result;
  std::FILE* input = std::tmpfile();
  std::FILE* output = std::tmpfile();
  std::FILE* error = std::tmpfile();
  if (input == nullptr || output == nullptr || error == nullptr) return result;
  std::fwrite(stdinBytes.data(), 1, stdinBytes.size(), input);
  std::fflush(input);
  std::rewind(input);
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    dup2(fileno(input), 0);
    dup2(fileno(output), 1);
    dup2(fileno(error), 2);
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.standardOutput = ReadWholeStream(output);
  result.standardError = ReadWholeStream(error);
  std::fclose(input);
  std::fclose(output);
  std::fclose(error);
  return result;
}

#endif

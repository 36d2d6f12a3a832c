// A fresh temporary directory that is the current directory while it lives, and a runner for
// the real binary with its standard input from bytes.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& bytes) const;
  std::string read(const std::string& name) const;   // "" when missing
  bool exists(const std::string& name) const;

 private:
  std::string path_;
  std::string previous_;
};

// Bytes of a whole file, or "" when it cannot be read.
std::string ReadWholeFile(const std::string& path);
// Bytes of a whole open stream, read from its start.
std::string ReadWholeStream(std::FILE* stream);

struct RunResult {
  int exitStatus = -1;       // the exit code, or 128 + signal
  std::string standardOutput;
  std::string standardError;
};

// Runs program with no arguments in directory, standard input from stdinBytes, the environment
// as it is plus extraEnvironment ("NAME=value" entries), and waits for it.
RunResult RunProgram(const std::string& program, const std::string& directory,
                     const std::string& stdinBytes,
                     const std::vector<std::string>& extraEnvironment = {});

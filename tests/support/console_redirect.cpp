// The in-process console redirect of the tests.
#include "support/console_redirect.h"

#include <unistd.h>

#include "support/scratch_dir.h"

// Puts temporary files under descriptors 0 and 1 for the object's lifetime and keeps duplicates of
// the real ones, which the destructor puts back.
ConsoleRedirect::ConsoleRedirect(const std::string& answer) {
  std::FILE* input = std::tmpfile();
  std::fwrite(answer.data(), 1, answer.size(), input);
  std::fflush(input);
  std::rewind(input);
  output_ = std::tmpfile();
  // Text buffered earlier goes to the real output, not into the capture.
  std::fflush(stdout);
  savedInput_ = dup(0);
  savedOutput_ = dup(1);
  dup2(fileno(input), 0);
  dup2(fileno(output_), 1);
  std::fclose(input);
}

ConsoleRedirect::~ConsoleRedirect() {
  dup2(savedInput_, 0);
  dup2(savedOutput_, 1);
  close(savedInput_);
  close(savedOutput_);
  std::fclose(output_);
}

std::string ConsoleRedirect::output() const { return ReadWholeStream(output_); }

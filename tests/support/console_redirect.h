// A test's console inside its own process: standard input from given bytes and standard output
// to a file while the redirect lives, both restored after, so a whole run can be driven in-process.
#pragma once

#include <cstdio>
#include <string>

// Standard input from bytes and standard output to a file while it lives; both restored after.
class ConsoleRedirect {
 public:
  explicit ConsoleRedirect(const std::string& answer);
  ~ConsoleRedirect();
  // Everything written to standard output so far.
  std::string output() const;

 private:
  std::FILE* output_ = nullptr;
  int savedInput_ = -1;
  int savedOutput_ = -1;
};

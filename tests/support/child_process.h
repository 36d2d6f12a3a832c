// Runs a piece of the program in a forked child, with standard input from bytes and both
// outputs captured, so that a run may end the process as it must.
#pragma once

#include <functional>
#include <string>

#include "support/scratch_dir.h"

// Runs body in a child process; the child ends with status 0 if body returns.
RunResult RunInChild(const std::function<void()>& body, const std::string& stdinBytes = "");

// Runs a companion tool with arguments in the current directory and collects what it says.
#pragma once

#include <string>
#include <vector>

struct ToolResult {
  int exitStatus = -1;        // the exit code, or 128 + signal
  std::string standardOutput;
  std::string standardError;
};

// Runs the executable at path with arguments, standard input empty, and waits for it.
ToolResult RunTool(const std::string& path, const std::vector<std::string>& arguments);

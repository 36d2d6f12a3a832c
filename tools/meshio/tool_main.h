// The shared start of the mesh tools: argument parsing with usage errors as exit status 2, and
// messages on standard error that name the tool.
#pragma once

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

namespace meshio {

// Parses the arguments into app's options; -1 to go on, or the exit status to end with: 0 after
// --help, 2 after a usage error (the reason is printed).
inline int ParseToolArguments(CLI::App& app, int argc, char** argv) {
  // The argument library reports a usage error as an exception; it is turned into an exit status
  // here and goes no further.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : 2;
  }
  return -1;
}

// "1 triangle", "2 triangles": a count with its noun in the number it takes.
inline std::string Counted(long long count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Writes "TOOL: text" as one line on standard error.
inline void Complain(const char* toolName, const std::string& text) {
  std::string line = std::string(toolName) + ": " + text + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace meshio

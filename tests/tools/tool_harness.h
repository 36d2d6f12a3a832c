// Test helpers for the mesh tools: scratch folders, running a tool binary, files as bytes, and
// the example's two sphere meshes made by a real conversion.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace toolstest {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct ToolRun {
  int exitStatus = -1;           // the exit status, or -1 when the tool did not exit normally
  std::string standardOutput;
  std::string standardError;
};

// What a tool run may take before the system stops it (it then did not exit normally), so that a
// hostile input that makes a tool run away ends the run instead of the test suite. POSIX resource
// limits, but for the wall time, which Windows runs keep too; the Windows build leaves out the
// tests that need the others.
struct ToolLimits {
  int wallSeconds = 0;               // 0: no limit; a run waiting on something is stopped too
  int cpuSeconds = 0;                // 0: no limit
  uint64_t addressSpaceBytes = 0;    // 0: no limit; not applied under the address sanitizer
  uint64_t fileSizeBytes = 0;        // 0: no limit; a write past it fails with EFBIG (no signal)
};

// Runs program with arguments in folder, standard input from standardInputPath (/dev/null, which
// is NUL on Windows, by default).
ToolRun RunTool(const std::string& program, const std::vector<std::string>& arguments,
                const std::string& folder, const std::string& standardInputPath = "/dev/null",
                const ToolLimits& limits = ToolLimits{});

std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);

// Makes the example's meshes sphere-05.msh and sphere-08.msh in folder by running the generator
// and the converter as the README's first command does; false (with a test failure) otherwise.
bool MakeExampleSpheres(const std::string& folder);

// A finished mesh file of the given vertex records (the columns after the vertex number, e.g.
// "       0.00       1.00       2.00"), with every vertex and triangle number as asterisks.
std::string MeshFileWithAsterisks(const std::vector<std::string>& coordinateColumns);

}  // namespace toolstest

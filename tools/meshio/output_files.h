// The mesh tools' outputs: refused before anything is written when two would share a name, when
// one is an input or not a regular file; each written whole under a temporary name in its folder
// and renamed into place only when every output is complete, so a failure leaves the old files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace meshio {

// Bytes held elsewhere, written as they stand.
struct BytePiece {
  const void* bytes;
  size_t byteCount;
};

// A complete output waiting under its temporary name for CommitOutputs.
struct StagedOutput {
  std::string path;            // the name it will have
  std::string temporaryPath;   // the name it has, in the same folder
  bool replaces = false;       // a file (or a link) of that name was there before
};

// Refuses outputs that must not be written: two on one file, one that is the same file as an
// input (whatever the spelling, through links too), an existing one that is neither a regular file
// nor a link (a link is replaced, never written through). 0, or 1 with the reason in failure.
[[nodiscard]] int CheckOutputs(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs,
                               std::string& failure);

// An output being written under its temporary name, a piece at a time, so that a large file need
// never be held whole.
struct OutputWriter {
  StagedOutput staged;
  std::FILE* file = nullptr;   // open while the output is being written
  uint64_t byteCount = 0;      // bytes handed to the file so far
};

// Creates the temporary file of an output in path's folder; 0, or 1 with the reason.
[[nodiscard]] int BeginOutput(const std::string& path, OutputWriter& writer, std::string& failure);

// Appends bytes to the output; 0, or 1 with the reason, the temporary file then being removed.
[[nodiscard]] int WriteOutput(OutputWriter& writer, const void* bytes, size_t byteCount, std::string& failure);

// Closes the output (the close is checked) and checks the file's size against the bytes written;
// 0 with staged filled, or 1 with the reason, the temporary file then being removed.
[[nodiscard]] int FinishOutput(OutputWriter& writer, StagedOutput& staged, std::string& failure);

// Closes and removes an output that will not be finished (nothing when none is open).
void AbandonOutput(OutputWriter& writer);

// Writes the pieces one after another to a new file in path's folder, as the three calls above;
// 0 with staged filled, or 1 with the reason (nothing is left behind).
[[nodiscard]] int StageOutput(const std::string& path, const std::vector<BytePiece>& pieces, StagedOutput& staged,
                              std::string& failure);

// Renames every staged output into place, in order; 0, or 1 with the reason, the staged files not
// yet renamed being removed.
[[nodiscard]] int CommitOutputs(std::vector<StagedOutput>& staged, std::string& failure);

// Removes the temporary files of outputs that will not be committed.
void DiscardOutputs(std::vector<StagedOutput>& staged);

}  // namespace meshio

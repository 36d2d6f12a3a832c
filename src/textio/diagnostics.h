// The diagnostic's text: composed for a failure from the message file, found in the current
// directory, on PATH or beside the program.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "textio/failure.h"

constexpr size_t kDiagnosticBytes = 255;
constexpr const char* kMessageFileName = "isomesh.msg";
constexpr size_t kMessageFileBytes = size_t(1) << 20;   // texts further into the file are missing
constexpr size_t kMaxPathEntryBytes = 1014;
constexpr size_t kMessagePathBytes = kMaxPathEntryBytes + 64;
constexpr size_t kSearchPathBytes = 32768;    // the longest value an environment variable holds on Win32

// The message file as last read: where it was found, whether it is of the expected version, and
// the two texts a diagnostic takes from it (each cut at kDiagnosticBytes), and the PATH it was
// looked up on.
struct MessageFile {
  char path[kMessagePathBytes] = {};
  bool versionMatches = false;
  bool textFound = false;
  size_t textLength = 0;
  char text[kDiagnosticBytes];
  bool columnFound = false;
  size_t columnLength = 0;
  char column[kDiagnosticBytes];
  char searchPath[kSearchPathBytes];           // PATH as the search read it
};

// Composes the diagnostic for the failure into text, at most kDiagnosticBytes, looking the message
// file up in the current directory, then along PATH, then beside the program; returns its length.
size_t ComposeDiagnostic(MessageFile& messages, const Failure& failure, char* text);

// The places where the message file is looked for, in order: the current directory, each
// directory of PATH (read into searchPath at the first place), then the folder of the program.
struct MessageFilePlaces {
  char* searchPath;                  // room for PATH: kSearchPathBytes
  bool currentDirectoryDone = false;
  const char* nextEntry = nullptr;   // the rest of PATH
  bool programFolderDone = false;
};

// The next place's path of the message file, or false when none is left.
bool NextMessageFilePlace(MessageFilePlaces& places, char (&path)[kMessagePathBytes]);

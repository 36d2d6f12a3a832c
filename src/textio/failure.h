// The failure of a run as one small value: the error number and what the diagnostic says of the
// unit it concerns. Operations return their error number; the details travel up in this value.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kMaxFileNameBytes = 255;

struct Failure {
  int errorNumber = 0;             // 0: no failure
  bool unitKnown = false;          // the details below describe a unit
  bool isConsole = false;
  int32_t unitNumber = 0;
  char fileName[kMaxFileNameBytes + 1] = {};
  int64_t recordNumber = 0;        // records begun on the unit (shown after " RECORD=")
  int64_t column = 0;              // position in the record where a read failure was met
  int osError = 0;                 // the system's reason, when a system call failed
};

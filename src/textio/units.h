// Units: numbered connections to files plus the two console units, with their buffers, and the
// framing of text records in the file and console layouts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "textio/console.h"
#include "textio/failure.h"

constexpr int32_t kHighestUnitNumber = 32767;
constexpr int32_t kConsoleOutputUnit = -1;   // addressed as the console, shown as "*"
constexpr int32_t kConsoleInputUnit = -2;
constexpr int32_t kNoUnit = -3;              // a failure that concerns no unit
constexpr size_t kWriteBufferBytes = 8192;
constexpr size_t kReadBufferBytes = 8192;
constexpr int kMaxKeptFiles = 64;   // the run's inputs, its message file and standard streams

enum class RecordLayout { PlainLayout, ConsoleLayout };
enum class LastOperation { None, Read, Write };

// Output collected for one write at the buffer's recorded file offset.
struct WriteBuffer {
  unsigned char* bytes = nullptr;   // kWriteBufferBytes
  size_t used = 0;
  int64_t fileOffset = 0;           // where bytes[0] goes in the file
};

// Input taken from the file one byte at a time; the reader owns its use.
struct InputBuffer {
  unsigned char* bytes = nullptr;        // kReadBufferBytes, allocated at the first read
  const unsigned char* next = nullptr;   // the next byte to take
  const unsigned char* end = nullptr;    // one past the last byte loaded
  int64_t loadOffset = 0;                // input offset of bytes[0]
  int64_t recordStartOffset = 0;         // input offset of the current record's first byte
  bool endOfData = false;                // the end of the file (or its 0x1A mark) has been met
  // Read side of the free-form reader: at a record end, end is pulled back to next so that the
  // next byte taken goes out of line, where the new record is begun.
  const unsigned char* loadEnd = nullptr;   // one past the last byte loaded, whatever end says
  bool atRecordStart = true;             // the next byte taken begins a new record
  bool dropNext = false;                 // the byte after a CR is still to be dropped
  int failure = 0;                       // the error number of a failed load, for the reader
};

struct MemoryFile;

struct TextUnit {
  int32_t unitNumber = 0;
  char fileName[kMaxFileNameBytes + 1] = {};   // as trimmed by OpenUnit; "STDOUT"/"STDIN"
  RecordLayout layout = RecordLayout::PlainLayout;
  LastOperation lastOperation = LastOperation::None;
  int column = 0;                  // character positions used in the record being built
  int highWaterColumn = 0;         // furthest column actually written in that record
  bool flushEachRecord = false;    // set for the console output
  bool isConsole = false;
  bool interactive = false;        // a console input that is a terminal
  platform::File file = platform::kNoFile;
  MemoryFile* memory = nullptr;    // set: the unit's file is this one in memory, not file
  WriteBuffer out;
  InputBuffer in;
  int64_t recordCount = 0;         // records begun on this unit (shown after " RECORD=")
  int osError = 0;                 // the system's reason for the unit's last failed call
  TextUnit* nextUnit = nullptr;    // the unit list, most recently connected first
};

// The units of one run: the connected units, the console they share, the statement in
// progress and the files the run reads.
struct RemovedFiles;

struct Units {
  ConsoleState* console = nullptr;                    // the run's console, set by its owner
  RemovedFiles* removedFiles = nullptr;   // closes the files replacing deleted; nullptr: at once
  TextUnit* head = nullptr;                           // most recently connected first
  TextUnit* byNumber[kHighestUnitNumber + 1] = {};
  TextUnit* consoleOutput = nullptr;
  TextUnit* consoleInput = nullptr;
  bool statementActive = false;
  Failure lostUnit;              // the unit whose open or close failed last, as a diagnostic names it
  // Files no "replace" opening of this run may replace: those it has opened as "old", and those
  // its owner keeps (the message file, the files behind the standard streams).
  platform::FileId keptFiles[kMaxKeptFiles];
  int keptFileCount = 0;
};

// Connects unitNumber to the file called name (nameLength bytes, trimmed here) with status "old"
// or "replace". Returns 0, or an error number with the unit left unconnected.
[[nodiscard]] int OpenUnit(Units& units, int32_t unitNumber, const char* name, size_t nameLength,
                           const char* status);
[[nodiscard]] int OpenUnit(Units& units, int32_t unitNumber, const char* name, const char* status);

// Connects unitNumber to a file in memory, as OpenUnit connects it to an existing file with
// status "old": reads start at its first byte, and writes go into it. name (cut to
// kMaxFileNameBytes) is the unit's file name in diagnostics. Returns 0, or an error number with
// the unit left unconnected.
[[nodiscard]] int OpenMemoryUnit(Units& units, int32_t unitNumber, MemoryFile& memory,
                                 const char* name);

// Writes out what the unit holds and disconnects it; an unconnected unit is left alone.
// Returns 0 or an error number; the unit is disconnected either way.
[[nodiscard]] int CloseUnit(Units& units, int32_t unitNumber);

// Closes every connected unit, the most recently connected first, the console units included.
// Returns 0 or the first error number met; every unit is disconnected and the kept files are
// forgotten either way.
[[nodiscard]] int CloseAllUnits(Units& units);

// Keeps the file from being replaced by any "replace" opening until CloseAllUnits.
void KeepFile(Units& units, const platform::FileId& id);

// The connected unit of that number (or console unit), or nullptr.
TextUnit* FindUnit(const Units& units, int32_t unitNumber);
// The most recently connected unit, or nullptr when none is connected.
TextUnit* MostRecentUnit(const Units& units);

// The console output unit, created with the console at its first use. Returns 0 or an error.
[[nodiscard]] int ConsoleOutputUnit(Units& units, TextUnit*& unit);
// The console input unit, created with the console at its first use. Returns 0 or an error.
[[nodiscard]] int ConsoleInputUnit(Units& units, TextUnit*& unit);

// Starts a record on the unit: checks it, switches it to writing (cutting the file at the
// writing position), frames the start. Returns 0 and the unit, or an error number.
[[nodiscard]] int BeginRecord(Units& units, int32_t unitNumber, TextUnit*& unit);
// Ends the record: frames the end and, for the console, hands the buffer over. Returns 0 or an
// error number.
[[nodiscard]] int EndRecord(TextUnit& unit);

// Puts bytes into the unit's buffer, writing out each buffer that fills. Returns 0 or an error.
[[nodiscard]] int PutBytes(TextUnit& unit, const void* bytes, size_t byteCount);
// Writes the buffer out at its recorded offset and empties it. Returns 0 or an error number;
// on failure the bytes stay in the buffer.
[[nodiscard]] int FlushBuffer(TextUnit& unit);

// For an empty buffer of a file unit: writes kWriteBufferBytes bytes that belong where the
// buffer stands straight from bytes, as filling the buffer with them and flushing it would.
// Returns 0 or the error number, the bytes then in the buffer as FlushBuffer leaves them.
[[nodiscard]] int WriteFullBufferFrom(TextUnit& unit, const unsigned char* bytes);

// One free-form record holding the text (all length bytes, trailing blanks included).
[[nodiscard]] int WriteTextRecord(Units& units, int32_t unitNumber, const char* text, size_t length);
[[nodiscard]] int WriteTextRecord(Units& units, int32_t unitNumber, const char* text);
// One free-form record with no items.
[[nodiscard]] int WriteEmptyRecord(Units& units, int32_t unitNumber);

// Marks the start and the end of an input or output statement (a second one in progress is an
// error for OpenUnit and the record operations).
void BeginStatement(Units& units);
void EndStatement(Units& units);
bool StatementInProgress(const Units& units);

// The failure of errorNumber on a unit, with what a diagnostic says of it: a connected unit's
// name, number and record count, or the one whose open or close failed last; no unit otherwise.
Failure UnitFailure(const Units& units, int32_t unitNumber, int errorNumber);

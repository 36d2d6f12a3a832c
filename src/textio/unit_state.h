// The state of a unit, private to the text layer: its buffers, its position and its counts. Only
// the text layer's own sources include this; everyone else goes through units.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "textio/units.h"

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
  bool heldAfterClose = false;     // its file stays held with exclusive use to the run's end
  WriteBuffer out;
  InputBuffer in;
  int64_t recordCount = 0;         // records begun on this unit (shown after " RECORD=")
  int osError = 0;                 // the system's reason for the unit's last failed call
  TextUnit* nextUnit = nullptr;    // the unit list, most recently connected first
};

// The connected unit of that number (or console unit), or nullptr.
TextUnit* FindUnit(const Units& units, int32_t unitNumber);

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

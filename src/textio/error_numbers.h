// The system's error numbers. The low 8 bits select the message (shown as that value plus 1);
// bit 0x4000 asks the diagnostic for the unit's details, bit 0x0800 for the record's.
#pragma once

namespace errors {

constexpr int kUnitDetailsBit = 0x4000;
constexpr int kRecordDetailsBit = 0x0800;

constexpr int kNoUnitMemory = 79;           // no memory for a unit, its buffer or a work area
constexpr int kCutFailed = 94;              // the file cannot be cut at the writing position
constexpr int kUnitOutOfRange = 114;        // a unit number outside 0 to 32767, not the console
constexpr int kStatementInProgress = 115;   // another input or output statement in progress
constexpr int kUnitNotConnected = 138;      // a numbered unit that is not connected
constexpr int kNoSearchHandles = 141;       // the system has no more search handles
constexpr int kNoMemory = 168;              // a table that cannot be allocated
constexpr int kCloseFailed = 16506;         // the file cannot be closed
constexpr int kConsoleMissing = 16519;      // no console input or output handle (a closed stream)
constexpr int kOpenFailed = 16520;          // any other failure to open
constexpr int kEmptyName = 16521;           // the file name is empty once trimmed
constexpr int kFileNotFound = 16534;        // a file opened as existing is not there
constexpr int kFileInUse = 16543;           // the file is in use (sharing violation)
constexpr int kIntegerOutOfRange = 16557;   // an integer outside the 32-bit signed range
constexpr int kEndOfFile = 18525;           // end of file where a record should start
constexpr int kReadFailed = 18555;          // the system fails to deliver input bytes
constexpr int kWriteFailed = 18556;         // output bytes not written in full
constexpr int kOutputClosed = 18558;        // the reader of the output has gone (a closed pipe)
constexpr int kNoSeparator = 22639;         // a value not followed by a separator or record end
constexpr int kMalformedNumber = 22640;     // no digits, or a mantissa over 30 characters
constexpr int kBadRepeat = 22653;           // repeat count 0, or a repeated value of wrong kind
constexpr int kBadCaseTableRow = 18631;     // a case-table row the sweep cannot walk
constexpr int kInterrupted = 200;           // the user or the system asked the run to end
constexpr int kUnrepresentableInput = 18633; // a typed character the code page of names lacks

// The number the user sees for an error number.
constexpr int ShownNumber(int errorNumber) { return (errorNumber & 0xFF) + 1; }

}  // namespace errors

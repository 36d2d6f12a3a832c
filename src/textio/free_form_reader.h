// Free-form read statements: values separated by blanks or commas, taken from the text records
// of a file unit or of the console input, with nulls, slashes and repeat counts.
#pragma once

#include <cstdint>

#include "textio/units.h"

constexpr int kNameCharacters = 15;
constexpr int kRecordEnd = 0x100;   // the current character at a record end; it reads as a blank

// One read statement on one unit, from begin to finish.
struct FreeFormRead {
  Units* units = nullptr;
  TextUnit* unit = nullptr;
  int current = ',';              // the byte last taken, or kRecordEnd
  int32_t repeatCount = 0;        // items still to take the repeated value
  enum class Repeated { Null, Number, Name } repeatedKind = Repeated::Null;
  double repeatedNumber = 0;
  char repeatedName[kNameCharacters] = {};
  // Where in the current record a failure was met: 1 for the record's first byte, the byte last
  // taken, or 0 when the failure came before the record's first byte, as an end of file does.
  int64_t failureColumn = 0;
};

// On failure every operation leaves the failure's column in the statement and the unit's
// record count as it stands at the failure.

// Starts a statement at the start of the unit's next record (a numbered unit or
// kConsoleInputUnit). Returns 0 or an error number.
[[nodiscard]] int begin(Units& units, FreeFormRead& statement, int32_t unitNumber);
// Takes the next value into value; a null value leaves it unchanged. Returns 0 or an error.
[[nodiscard]] int readInteger(FreeFormRead& statement, int32_t& value);
[[nodiscard]] int readReal(FreeFormRead& statement, float& value);
[[nodiscard]] int readName(FreeFormRead& statement, char (&name)[kNameCharacters]);
// Discards the rest of the current record. Returns 0 or an error number.
[[nodiscard]] int finish(FreeFormRead& statement);

// count statements on the unit, each begin, readReal into values[index] and finish: the same
// values (a null leaves its value unchanged), record count and unit state. Returns 0, or the error
// number of the first statement that fails, with that statement in statement (still in progress
// when the read itself failed), the unit left as it leaves it and values before it read.
[[nodiscard]] int readRealRecords(Units& units, FreeFormRead& statement, int32_t unitNumber,
                                  float* values, int64_t count);

// The plain records of one real each in [begin, limit), where *limit is readable and no part of
// a number: optional blanks, a number, then a CR, or a separator and the rest of the record up to
// a CR. The first record starts after one dropped byte when dropFirst, each later one after the
// byte that follows its predecessor's CR; no record starts once that place (next) reaches
// startLimit. Stores up to maxCount values exactly as single read statements would and returns
// how many; next is one past the last CR taken (begin when none), lastRecordStart the first byte
// of the last record taken. Stops at the first record that is not plain or not wholly in the
// range, leaving it unread.
int64_t ScanPlainRecords(const unsigned char* begin, const unsigned char* limit,
                         const unsigned char* startLimit, bool dropFirst, float* values,
                         int64_t maxCount, const unsigned char*& next,
                         const unsigned char*& lastRecordStart);

// Where the records of a file unit read by statements go on: a reader of its own may take them
// from there, straight from the file, and hand the place back.
struct RecordReadPlace {
  platform::File file = platform::kNoFile;
  int64_t fileOffset = 0;     // the next record's place
  bool dropFirst = false;     // the byte there is dropped first (the one after a CR)
  int64_t recordsRead = 0;    // records read on the unit before it
};
// The place of the unit's next record: true when the unit is a file unit read by statements, at
// the start of a record; false for anything else (nothing read yet, the console, a writer).
bool NextReadPlace(const Units& units, int32_t unitNumber, RecordReadPlace& place);
// Sets the unit to read its next record from the place, with the place's records already read;
// the bytes it had loaded are forgotten. Its loads go on at the file offsets where one thread's
// loads fall (multiples of the buffer size from the start), so that an unreadable spot after the
// place fails the same record at the same column. Returns false when the load that holds the
// place cannot be read: one thread meets that fault at the record that first reaches into the
// load, which may lie before the place (the unit is then set as for a place where the load
// begins, and a caller should start it again from an earlier place).
bool RestartRecordsAt(Units& units, int32_t unitNumber, const RecordReadPlace& place);

// The failure of errorNumber in a statement on unitNumber, with the unit's details and the
// statement's failure column.
Failure ReadFailure(const Units& units, const FreeFormRead& statement, int32_t unitNumber,
                    int errorNumber);

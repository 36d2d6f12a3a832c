// Free-form read statements: records taken one byte at a time from the unit's buffer, numbers
// scanned as byte ranges in it, the value search with its nulls, slashes and repeat counts; and
// the field's run of one-real records, whose plain ones are scanned in place in the buffer.
#include "textio/free_form_reader.h"

#include <cstring>
#include <new>

#include "textio/error_numbers.h"
#include "textio/memory_file.h"
#include "textio/number_scanner.h"
#include "textio/unit_state.h"

namespace {

constexpr int kEndOfData = -1;    // the end of the file, or of the console input
constexpr int kLoadFailed = -2;   // a load failed; its error number waits in the buffer
constexpr int64_t kMaxRepeat = 2147483647;  // a larger count outlasts any statement anyway
// Room before a load for the bytes of a number that the load's end cut: a number of up to
// kKeptBytes bytes is moved to the buffer's front and scanned again whole.
constexpr size_t kKeptBytes = 64;
static_assert(kKeptBytes >= size_t(kLongestNumberHead));
// Stored after the last loaded byte: it is neither blank, sign, digit, point, exponent letter nor
// separator, so the plain-record scan stops on it without testing for the end of the bytes.
constexpr unsigned char kStopByte = 0;

// A name value being read: its first kNameCharacters bytes, the rest dropped.
struct NameValue {
  char text[kNameCharacters];
  int length = 0;

  void add(int byte) {
    if (length < kNameCharacters) text[length++] = char(byte);
  }
  void pad() {
    while (length < kNameCharacters) text[length++] = ' ';
  }
};

}  // namespace

static bool isDigit(int c) { return unsigned(c - '0') < 10u; }

static bool isSeparator(int c) {
  return c == ' ' || c == ',' || c == kRecordEnd || c == '/' || c == '\t';
}

// Loads the next block of input behind the last keptBytes loaded bytes, which move to the
// buffer's front; next, end and loadEnd are left after them, so that they count as taken. Every
// load asks for kReadBufferBytes at the same place in the file, kept bytes or not. Returns the
// count of bytes loaded, kEndOfData or kLoadFailed.
static int64_t loadBlock(TextUnit& unit, size_t keptBytes) {
  InputBuffer& in = unit.in;
  if (in.endOfData) return kEndOfData;
  if (in.bytes == nullptr) {
    // Room for the kept bytes, a load, and the stop byte after the loaded bytes.
    in.bytes = new (std::nothrow) unsigned char[kKeptBytes + kReadBufferBytes + 1];
    if (in.bytes == nullptr) {
      in.failure = errors::kNoUnitMemory;
      return kLoadFailed;
    }
    in.loadEnd = in.bytes;
  }
  const unsigned char* const kept = in.loadEnd - keptBytes;
  in.loadOffset += kept - in.bytes;
  std::memmove(in.bytes, kept, keptBytes);
  unsigned char* const loadStart = in.bytes + keptBytes;
  in.next = in.end = in.loadEnd = loadStart;
  size_t byteCount = 0;
  // Files are read at the load's own offset, so nothing else can move where the next load comes
  // from; the console as it stands.
  const int64_t offset = unit.isConsole ? platform::kStreamPosition : in.loadOffset + int64_t(keptBytes);
  if (int osError = UnitReadAt(unit, offset, loadStart, kReadBufferBytes, byteCount);
      osError != 0) {
    unit.osError = osError;
    in.failure = osError == platform::kUnrepresentableInput ? errors::kUnrepresentableInput
                                                            : errors::kReadFailed;
    return kLoadFailed;
  }
  if (!unit.isConsole) {
    // 0x1A ends a file: that byte and everything after it are never read.
    if (const void* mark = std::memchr(loadStart, 0x1A, byteCount); mark != nullptr) {
      byteCount = size_t(static_cast<const unsigned char*>(mark) - loadStart);
      in.endOfData = true;
    }
  }
  if (byteCount == 0) {
    in.endOfData = true;
    return kEndOfData;
  }
  in.end = in.loadEnd = loadStart + byteCount;
  loadStart[byteCount] = kStopByte;
  return int64_t(byteCount);
}

// Loads the next block of input. Returns its first byte, kEndOfData or kLoadFailed.
static int loadBuffer(TextUnit& unit) {
  if (int64_t loaded = loadBlock(unit, 0); loaded < 0) return int(loaded);
  return *unit.in.next++;
}

static int refillBuffer(TextUnit& unit);

static inline int takeByte(TextUnit& unit) {
  InputBuffer& in = unit.in;
  return in.next != in.end ? *in.next++ : refillBuffer(unit);
}

// Out of line: a new load, or the start of a record after a record end pulled end back. A record
// is begun only when a byte of it exists, so the end of the data is met by the attempt to start one.
static int refillBuffer(TextUnit& unit) {
  InputBuffer& in = unit.in;
  if (!in.atRecordStart) return loadBuffer(unit);
  in.atRecordStart = false;
  in.end = in.loadEnd;
  int byte = 0;
  if (in.dropNext) {
    in.dropNext = false;
    byte = takeByte(unit);
  }
  if (byte >= 0) byte = takeByte(unit);
  if (byte < 0) {
    in.atRecordStart = true;
    in.end = in.next;
    return byte;
  }
  unit.recordCount += 1;
  in.recordStartOffset = in.loadOffset + (in.next - 1 - in.bytes);
  return byte;
}

// The rare bytes: a CR ends the record, and so does an LF on the console, where terminals and
// pipes end lines with LF alone; the end of the data after a record's first byte ends that record.
static int recordEndOrByte(TextUnit& unit, int byte) {
  InputBuffer& in = unit.in;
  if (byte == '\r') {
    in.dropNext = true;   // the byte after a CR is dropped unread, whatever it is
  } else if (byte == kEndOfData) {
    if (in.atRecordStart) return byte;
  } else if (byte != '\n' || !unit.isConsole) {
    return byte;
  }
  in.atRecordStart = true;
  in.end = in.next;
  return kRecordEnd;
}

// The next character of the statement: a byte, kRecordEnd, kEndOfData or kLoadFailed.
static inline int takeCharacter(TextUnit& unit) {
  int byte = takeByte(unit);
  return byte > '\r' ? byte : recordEndOrByte(unit, byte);
}

// Leaves the failure's place in the unit and returns the error number: error itself for an
// offending character, or what the end of the data or a failed load stands for.
static int failWith(FreeFormRead& statement, int c, int error) {
  const InputBuffer& in = statement.unit->in;
  const bool beforeRecord = c < 0 && in.atRecordStart;
  statement.failureColumn =
      beforeRecord ? 0 : in.loadOffset + (in.next - in.bytes) - in.recordStartOffset;
  if (c == kEndOfData) return errors::kEndOfFile;
  if (c == kLoadFailed) return in.failure;
  return error;
}

[[nodiscard]] static int skipBlanks(FreeFormRead& statement, int& c) {
  while (c == ' ' || c == kRecordEnd || c == '\t') c = takeCharacter(*statement.unit);
  if (c < 0) return failWith(statement, c, errors::kEndOfFile);
  return 0;
}

// The first steps of the value search: c at the value's first character, null when a separator
// stands there. At most one comma is stepped over.
[[nodiscard]] static int findValue(FreeFormRead& statement, int& c, bool& null) {
  c = statement.current;
  if (int status = skipBlanks(statement, c); status != 0) return status;
  if (c == ',') {
    c = takeCharacter(*statement.unit);
    if (int status = skipBlanks(statement, c); status != 0) return status;
  }
  null = c == ',' || c == '/';
  return 0;
}

// Takes a repeat count's "*" (c stands on it) and the character after it; null when that is a
// separator, so that the count repeats a null.
[[nodiscard]] static int startRepeat(FreeFormRead& statement, int& c, int64_t count, bool& null) {
  if (count == 0) return failWith(statement, c, errors::kBadRepeat);
  statement.repeatCount = int32_t(count - 1);
  c = takeCharacter(*statement.unit);
  if (c < 0) return failWith(statement, c, errors::kReadFailed);
  null = isSeparator(c);
  return 0;
}

// Carries on the scan of a number that reaches the end of the loaded bytes (start is its first
// byte) until the byte after it is loaded or the data ends, as one byte at a time would meet it.
// A number of at most kKeptBytes bytes moves to the buffer's front with the next load and is
// scanned again; a longer one is in its exponent digits, which go on in the new bytes.
[[nodiscard]] static int scanAcrossLoads(FreeFormRead& statement, const unsigned char*& start,
                                         ScannedNumber& number) {
  InputBuffer& in = statement.unit->in;
  while (number.end == in.loadEnd) {
    const size_t takenBytes = size_t(in.loadEnd - start);
    const bool kept = takenBytes <= kKeptBytes;
    const int64_t loaded = loadBlock(*statement.unit, kept ? takenBytes : 0);
    if (loaded == kLoadFailed) return failWith(statement, kLoadFailed, errors::kReadFailed);
    if (loaded == kEndOfData) {
      number.end = in.loadEnd;   // the end of the data ends the number, and its record
      return 0;
    }
    if (kept) {
      start = in.bytes;
      number = ScanNumber(start, in.loadEnd);
    } else {
      ScanMoreExponentDigits(number, in.next, in.loadEnd);
    }
  }
  return 0;
}

// Reads a number from c into number, leaving c after it. With countAllowed, a run of digits
// followed by "*" is a repeat count instead: count is set (otherwise it stays -1) and c is the "*".
[[nodiscard]] static int scanNumber(FreeFormRead& statement, int& c, bool countAllowed, double& number,
                                    int64_t& count) {
  TextUnit& unit = *statement.unit;
  InputBuffer& in = unit.in;
  // Within a record the loaded bytes end at loadEnd, with the stop byte after them.
  const unsigned char* start = in.next - 1;   // c, already taken
  ScannedNumber scanned = ScanNumber(start, in.loadEnd);
  if (int status = scanAcrossLoads(statement, start, scanned); status != 0) return status;
  const bool digitsOnly = scanned.end - start == scanned.digits;
  // The byte that ended the number is taken as a character, record end and all.
  in.next = scanned.end;
  c = takeCharacter(unit);
  if (scanned.status == NumberStatus::TooLong) return failWith(statement, c, errors::kMalformedNumber);
  if (c == '*' && countAllowed && scanned.digits > 0 && digitsOnly) {
    double value = scanned.whole();
    count = value >= double(kMaxRepeat) ? kMaxRepeat : int64_t(value);
    return 0;
  }
  if (scanned.status == NumberStatus::NoDigits) return failWith(statement, c, errors::kMalformedNumber);
  if (!isSeparator(c)) return failWith(statement, c, errors::kNoSeparator);
  number = NumberValue(scanned);
  return 0;
}

// While a repeat count is pending an item takes the repeated value without reading anything.
// Returns 0, or the error for a repeated value of otherKind; found tells whether the repeated
// value is a value (not a null) for the item to take.
[[nodiscard]] static int takeRepeated(FreeFormRead& statement, FreeFormRead::Repeated otherKind,
                                      bool& found) {
  --statement.repeatCount;
  found = false;
  if (statement.repeatedKind == otherKind)
    return failWith(statement, statement.current, errors::kBadRepeat);
  found = statement.repeatedKind != FreeFormRead::Repeated::Null;
  return 0;
}

// The value for a number item: found with number, or not found for a null.
[[nodiscard]] static int nextNumber(FreeFormRead& statement, bool& found, double& number) {
  found = false;
  if (statement.repeatCount > 0) {
    int status = takeRepeated(statement, FreeFormRead::Repeated::Name, found);
    if (found) number = statement.repeatedNumber;
    return status;
  }
  int c = 0;
  bool null = false;
  if (int status = findValue(statement, c, null); status != 0) return status;
  if (null) {
    statement.current = c;
    return 0;
  }
  int64_t count = -1;
  if (int status = scanNumber(statement, c, true, number, count); status != 0) return status;
  if (count >= 0) {
    if (int status = startRepeat(statement, c, count, null); status != 0) return status;
    statement.current = c;
    if (null) {
      statement.repeatedKind = FreeFormRead::Repeated::Null;
      return 0;
    }
    if (int status = scanNumber(statement, c, false, number, count); status != 0) return status;
    statement.repeatedKind = FreeFormRead::Repeated::Number;
    statement.repeatedNumber = number;
  }
  statement.current = c;
  found = true;
  return 0;
}

// The rest of an unquoted name, up to a separator or the record end; quotes are ordinary here.
[[nodiscard]] static int scanUnquoted(FreeFormRead& statement, int& c, NameValue& name) {
  while (!isSeparator(c)) {
    if (c < 0) return failWith(statement, c, errors::kReadFailed);
    name.add(c);
    c = takeCharacter(*statement.unit);
  }
  return 0;
}

[[nodiscard]] static int scanName(FreeFormRead& statement, int& c, NameValue& name) {
  if (c != '\'' && c != '"') return scanUnquoted(statement, c, name);
  const int delimiter = c;
  for (;;) {
    c = takeCharacter(*statement.unit);
    if (c == delimiter) {
      c = takeCharacter(*statement.unit);
      if (c != delimiter) break;   // two delimiters in a row stand for one
    } else if (c == kRecordEnd) {
      continue;                    // the value goes on in the next record, with nothing for the end
    } else if (c < 0) {
      return failWith(statement, c, errors::kEndOfFile);
    }
    name.add(c);
  }
  if (!isSeparator(c)) return failWith(statement, c, errors::kNoSeparator);
  return 0;
}

// The value for a name item: found with name (padded), or not found for a null.
[[nodiscard]] static int nextName(FreeFormRead& statement, bool& found, NameValue& name) {
  found = false;
  if (statement.repeatCount > 0) {
    int status = takeRepeated(statement, FreeFormRead::Repeated::Number, found);
    if (found) {
      std::memcpy(name.text, statement.repeatedName, kNameCharacters);
      name.length = kNameCharacters;
    }
    return status;
  }
  int c = 0;
  bool null = false;
  if (int status = findValue(statement, c, null); status != 0) return status;
  if (null) {
    statement.current = c;
    return 0;
  }
  if (isDigit(c)) {
    // A run of digits may be a repeat count; without a "*" after it, it begins the name.
    char run[kMaxMantissaCharacters];
    int runLength = 0;
    int64_t count = 0;
    while (isDigit(c)) {
      if (runLength == kMaxMantissaCharacters) return failWith(statement, c, errors::kMalformedNumber);
      run[runLength++] = char(c);
      count = count * 10 + (c - '0');
      if (count > kMaxRepeat) count = kMaxRepeat;
      c = takeCharacter(*statement.unit);
    }
    if (c == '*') {
      if (int status = startRepeat(statement, c, count, null); status != 0) return status;
      statement.current = c;
      if (null) {
        statement.repeatedKind = FreeFormRead::Repeated::Null;
        return 0;
      }
      if (int status = scanName(statement, c, name); status != 0) return status;
      name.pad();
      statement.repeatedKind = FreeFormRead::Repeated::Name;
      std::memcpy(statement.repeatedName, name.text, kNameCharacters);
    } else {
      for (int index = 0; index < runLength; ++index) name.add(run[index]);
      if (int status = scanUnquoted(statement, c, name); status != 0) return status;
    }
  } else {
    if (int status = scanName(statement, c, name); status != 0) return status;
  }
  statement.current = c;
  name.pad();
  found = true;
  return 0;
}

int begin(Units& units, FreeFormRead& statement, int32_t unitNumber) {
  statement.units = &units;
  statement.failureColumn = 0;
  TextUnit* unit = nullptr;
  if (unitNumber == kConsoleInputUnit) {
    if (int status = ConsoleInputUnit(units, unit); status != 0) return status;
  } else if (unitNumber < 0 || unitNumber > kHighestUnitNumber) {
    return errors::kUnitOutOfRange;
  } else if (unit = FindUnit(units, unitNumber); unit == nullptr) {
    return errors::kUnitNotConnected;
  }
  if (StatementInProgress(units)) return errors::kStatementInProgress;
  statement.unit = unit;
  statement.current = ',';   // stepped over by the first value search, so a leading comma is a null
  statement.repeatCount = 0;
  // A terminal's end of input (Ctrl-D) ends one answer, not the console: ask again.
  if (unit->interactive) unit->in.endOfData = false;
  if (unit->lastOperation != LastOperation::Write) unit->lastOperation = LastOperation::Read;
  BeginStatement(units);
  return 0;
}

int readInteger(FreeFormRead& statement, int32_t& value) {
  bool found = false;
  double number = 0;
  if (int status = nextNumber(statement, found, number); status != 0) return status;
  if (!found) return 0;
  if (!(number <= 2147483647.0 && number + 1 >= -2147483647.0))
    return failWith(statement, statement.current, errors::kIntegerOutOfRange);
  value = int32_t(number);   // truncation toward zero
  return 0;
}

int readReal(FreeFormRead& statement, float& value) {
  bool found = false;
  double number = 0;
  if (int status = nextNumber(statement, found, number); status != 0) return status;
  if (found) value = float(number);
  return 0;
}

int readName(FreeFormRead& statement, char (&name)[kNameCharacters]) {
  bool found = false;
  NameValue value;
  if (int status = nextName(statement, found, value); status != 0) return status;
  if (found) std::memcpy(name, value.text, kNameCharacters);
  return 0;
}

int finish(FreeFormRead& statement) {
  int c = statement.current;
  if (c != kRecordEnd) {
    TextUnit& unit = *statement.unit;
    do c = takeCharacter(unit);
    while (c >= 0 && c != kRecordEnd);
    if (c < 0) return failWith(statement, c, errors::kEndOfFile);
    statement.current = c;
  }
  EndStatement(*statement.units);
  return 0;
}

int64_t ScanPlainRecords(const unsigned char* begin, const unsigned char* limit,
                         const unsigned char* startLimit, bool dropFirst, float* values,
                         int64_t maxCount, const unsigned char*& next,
                         const unsigned char*& lastRecordStart) {
  next = begin;
  bool dropNext = dropFirst;
  int64_t records = 0;
  for (; records < maxCount && next < startLimit; ++records) {
    const unsigned char* p = next + (dropNext ? 1 : 0);
    if (p >= limit) break;
    const unsigned char* const first = p;
    while (*p == ' ' || *p == '\t') ++p;
    const ScannedNumber number = ScanNumber(p, limit);
    // At limit the number might go on in bytes not at hand.
    if (number.status != NumberStatus::Complete || number.end == limit) break;
    p = number.end;
    if (*p != '\r') {
      if (*p != ' ' && *p != ',' && *p != '\t' && *p != '/') break;
      const void* recordEnd = std::memchr(p, '\r', size_t(limit - p));
      if (recordEnd == nullptr) break;
      p = static_cast<const unsigned char*>(recordEnd);
    }
    values[records] = float(NumberValue(number));
    lastRecordStart = first;
    next = p + 1;
    dropNext = true;
  }
  return records;
}

// The plain records at the unit's position at a record start, taken straight from its loaded
// bytes into values[index], values[index + 1], ... up to count, exactly as the general statements
// would; returns the index of the first record it leaves to them, of which nothing has been read
// or counted. The byte after the last CR is left to be dropped at the next record's start, as the
// general path does.
static int64_t readPlainRecords(TextUnit& unit, float* values, int64_t index, int64_t count) {
  InputBuffer& in = unit.in;
  if (unit.isConsole || !in.atRecordStart || in.bytes == nullptr) return index;
  const unsigned char* next = nullptr;
  const unsigned char* lastRecordStart = nullptr;
  // *loadEnd is the stop byte, which ends any number.
  const int64_t records = ScanPlainRecords(in.next, in.loadEnd, in.loadEnd, in.dropNext,
                                           values + index, count - index, next, lastRecordStart);
  if (records != 0) {
    unit.recordCount += records;
    in.recordStartOffset = in.loadOffset + (lastRecordStart - in.bytes);
    in.next = in.end = next;
    in.dropNext = true;
  }
  return index + records;
}

bool NextReadPlace(const Units& units, int32_t unitNumber, RecordReadPlace& place) {
  const TextUnit* unit = FindUnit(units, unitNumber);
  // A reader of its own reads the file itself: a file in memory is left to the statements.
  if (unit == nullptr || unit->isConsole || unit->memory != nullptr ||
      unit->lastOperation == LastOperation::Write)
    return false;
  const InputBuffer& in = unit->in;
  if (!in.atRecordStart || in.bytes == nullptr) return false;
  place.file = unit->file;
  place.fileOffset = in.loadOffset + (in.next - in.bytes);
  place.dropFirst = in.dropNext;
  place.recordsRead = unit->recordCount;
  return true;
}

bool RestartRecordsAt(Units& units, int32_t unitNumber, const RecordReadPlace& place) {
  TextUnit* unit = FindUnit(units, unitNumber);
  if (unit == nullptr) return true;
  InputBuffer& in = unit->in;
  const int64_t gridStart = place.fileOffset - place.fileOffset % int64_t(kReadBufferBytes);
  if (in.bytes != nullptr) in.next = in.end = in.loadEnd = in.bytes;
  in.endOfData = false;
  in.atRecordStart = true;
  in.dropNext = place.dropFirst;
  in.recordStartOffset = place.fileOffset;
  in.failure = 0;
  unit->recordCount = place.recordsRead;
  // The load that holds the place, from its start on the grid; the bytes before the place count
  // as taken.
  in.loadOffset = gridStart;
  const int64_t loaded = in.bytes != nullptr ? loadBlock(*unit, 0) : kLoadFailed;
  if (loaded >= 0 && gridStart + loaded >= place.fileOffset) {
    in.next = in.end = in.bytes + (place.fileOffset - gridStart);
    return true;
  }
  // Not loaded (a fault the next load meets again, the end of the data): the next load starts
  // at the place itself.
  if (in.bytes != nullptr) in.next = in.end = in.loadEnd = in.bytes;
  in.loadOffset = place.fileOffset;
  in.endOfData = false;
  in.failure = 0;
  return loaded != kLoadFailed;
}

int readRealRecords(Units& units, FreeFormRead& statement, int32_t unitNumber, float* values,
                    int64_t count) {
  int64_t index = 0;
  while (index < count) {
    // A record the plain scan leaves, and the first one, which also checks the unit, go through
    // a whole statement; between statements nothing else can see the unit.
    statement = FreeFormRead{};
    if (int status = begin(units, statement, unitNumber); status != 0) return status;
    if (int status = readReal(statement, values[index]); status != 0) return status;
    if (int status = finish(statement); status != 0) return status;
    index = readPlainRecords(*statement.unit, values, index + 1, count);
  }
  return 0;
}

Failure ReadFailure(const Units& units, const FreeFormRead& statement, int32_t unitNumber,
                    int errorNumber) {
  Failure failure = UnitFailure(units, unitNumber, errorNumber);
  if (statement.unit != nullptr) failure.column = statement.failureColumn;
  return failure;
}

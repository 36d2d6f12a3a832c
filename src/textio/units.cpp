// Units: the list of connected units, opening with exclusive use, the write buffer written at
// its recorded file offset, and the framing of records in the file and console layouts.
#include "textio/units.h"

#include "textio/unit_state.h"

#include <cstring>
#include <new>

#include "textio/error_numbers.h"
#include "textio/memory_file.h"


static bool isTrimmed(unsigned char byte) { return byte == ' ' || (byte >= 0x09 && byte <= 0x0D); }

static unsigned char lowerCase(unsigned char byte) {
  return byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte;
}

static bool sameNameIgnoringCase(const char* left, const char* right) {
  for (; *left != 0 && *right != 0; ++left, ++right)
    if (lowerCase(*left) != lowerCase(*right)) return false;
  return *left == *right;
}

// Copies a C string into a file-name field, cut to its capacity.
static void copyName(char (&field)[kMaxFileNameBytes + 1], const char* name) {
  size_t length = strnlen(name, kMaxFileNameBytes);
  std::memcpy(field, name, length);
  field[length] = 0;
}

// Keeps what a diagnostic says of a unit that is about to be, or never was, connected.
static void rememberLost(Units& units, int32_t unitNumber, const char* fileName,
                         const TextUnit* unit, int osError) {
  Failure& lost = units.lostUnit;
  lost = Failure{};
  lost.unitKnown = true;
  lost.isConsole = unitNumber == kConsoleOutputUnit || unitNumber == kConsoleInputUnit;
  lost.unitNumber = unitNumber;
  copyName(lost.fileName, fileName);
  lost.osError = osError;
  if (unit != nullptr) lost.recordNumber = unit->recordCount;
}

// The connected unit of a number in range, or nullptr.
static TextUnit* numbered(const Units& units, int32_t unitNumber) {
  return units.byNumber != nullptr ? units.byNumber[unitNumber] : nullptr;
}

// Makes the table of numbered units at the first numbered connection. Returns false when there is
// no memory for it.
static bool makeNumberTable(Units& units) {
  if (units.byNumber == nullptr)
    units.byNumber.reset(new (std::nothrow) TextUnit*[kHighestUnitNumber + 1]());
  return units.byNumber != nullptr;
}

static void link(Units& units, TextUnit* unit) {
  unit->nextUnit = units.head;
  units.head = unit;
  if (unit->unitNumber == kConsoleOutputUnit) units.consoleOutput = unit;
  else if (unit->unitNumber == kConsoleInputUnit) units.consoleInput = unit;
  else units.byNumber[unit->unitNumber] = unit;
}

static void unlink(Units& units, TextUnit* unit) {
  for (TextUnit** slot = &units.head; *slot != nullptr; slot = &(*slot)->nextUnit) {
    if (*slot == unit) {
      *slot = unit->nextUnit;
      break;
    }
  }
  if (unit == units.consoleOutput) units.consoleOutput = nullptr;
  else if (unit == units.consoleInput) units.consoleInput = nullptr;
  else units.byNumber[unit->unitNumber] = nullptr;
}

static void release(TextUnit* unit) {
  delete[] unit->out.bytes;
  delete[] unit->in.bytes;
  delete unit;
}

// A new unit record with its write buffer, or nullptr when there is no memory for them.
static TextUnit* newUnit(int32_t unitNumber, const char* fileName) {
  TextUnit* unit = new (std::nothrow) TextUnit;
  if (unit == nullptr) return nullptr;
  unit->out.bytes = new (std::nothrow) unsigned char[kWriteBufferBytes];
  if (unit->out.bytes == nullptr) {
    delete unit;
    return nullptr;
  }
  unit->unitNumber = unitNumber;
  copyName(unit->fileName, fileName);
  return unit;
}

static bool isKept(const Units& units, const char* fileName) {
  platform::FileId id;
  if (platform::FileIdOf(fileName, id) != 0) return false;
  for (int index = 0; index < units.keptFileCount; ++index)
    if (units.keptFiles[index].device == id.device && units.keptFiles[index].inode == id.inode)
      return true;
  return false;
}

void KeepFile(Units& units, const platform::FileId& id) {
  for (int index = 0; index < units.keptFileCount; ++index)
    if (units.keptFiles[index].device == id.device && units.keptFiles[index].inode == id.inode)
      return;
  if (units.keptFileCount < kMaxKeptFiles) units.keptFiles[units.keptFileCount++] = id;
}

static void rememberInput(Units& units, const char* fileName) {
  platform::FileId id;
  if (platform::FileIdOf(fileName, id) == 0) KeepFile(units, id);
}

static int openFailureNumber(platform::OpenFailure failure) {
  switch (failure) {
    case platform::OpenFailure::NotFound: return errors::kFileNotFound;
    case platform::OpenFailure::InUse: return errors::kFileInUse;
    case platform::OpenFailure::NoSearchHandles: return errors::kNoSearchHandles;
    default: return errors::kOpenFailed;
  }
}

// The file name of a unit's name field: leading and trailing blanks and control spaces go, and
// trailing NULs; nothing else changes. Returns 0 or the error number of a name no file can have.
static int trimName(const char* name, size_t nameLength, char (&fileName)[kMaxFileNameBytes + 1]) {
  size_t first = 0;
  while (first < nameLength && isTrimmed(static_cast<unsigned char>(name[first]))) ++first;
  size_t last = nameLength;
  while (last > first && (name[last - 1] == 0 || isTrimmed(static_cast<unsigned char>(name[last - 1]))))
    --last;
  size_t length = last - first;
  std::memset(fileName, 0, sizeof fileName);
  std::memcpy(fileName, name + first, length < kMaxFileNameBytes ? length : kMaxFileNameBytes);
  if (length == 0) return errors::kEmptyName;
  if (length > kMaxFileNameBytes || std::memchr(name + first, 0, length) != nullptr)
    return errors::kOpenFailed;   // no file can have such a name
  return 0;
}

// trimName, the name kept for the unit's diagnostic.
static int trimmedName(Units& units, int32_t unitNumber, const char* name, size_t nameLength,
                       char (&fileName)[kMaxFileNameBytes + 1]) {
  int status = trimName(name, nameLength, fileName);
  rememberLost(units, unitNumber, fileName, nullptr, 0);
  return status;
}

// Connects unitNumber to a file just opened for it; without memory for the unit the file is
// closed again. heldAfterClose: the file stays held with exclusive use to the run's end.
[[nodiscard]] static int connectOpened(Units& units, int32_t unitNumber, const char* fileName,
                                       platform::File file, bool heldAfterClose) {
  TextUnit* unit = newUnit(unitNumber, fileName);
  if (unit == nullptr) {
    (void)platform::Close(file);
    return errors::kNoUnitMemory;
  }
  unit->file = file;
  unit->heldAfterClose = heldAfterClose;
  link(units, unit);
  return 0;
}

int OpenUnit(Units& units, int32_t unitNumber, const char* name, size_t nameLength,
             OpenStatus status, platform::File& retired) {
  retired = platform::kNoFile;
  if (units.statementActive) return errors::kStatementInProgress;
  if (unitNumber < 0 || unitNumber > kHighestUnitNumber) return errors::kUnitOutOfRange;

  char fileName[kMaxFileNameBytes + 1] = {};
  if (int status = trimmedName(units, unitNumber, name, nameLength, fileName); status != 0) return status;

  const bool replace = status == OpenStatus::Replace;

  if (!makeNumberTable(units)) return errors::kNoUnitMemory;
  if (TextUnit* connected = units.byNumber[unitNumber]; connected != nullptr) {
    if (sameNameIgnoringCase(connected->fileName, fileName)) return 0;
    if (int closeStatus = CloseUnit(units, unitNumber); closeStatus != 0) return closeStatus;
    rememberLost(units, unitNumber, fileName, nullptr, 0);
  }

  // An input of this run, or a file its owner keeps, is never replaced by an output, whatever
  // spelling reaches it.
  if (replace && isKept(units, fileName)) return errors::kFileInUse;

  platform::File file = platform::kNoFile;
  platform::OpenFailure failure = platform::OpenFailure::None;
  int osError = replace ? platform::OpenReplacing(fileName, file, retired, failure)
                        : platform::OpenFile(fileName, true, file, failure);
  if (osError != 0) {
    units.lostUnit.osError = osError;
    return openFailureNumber(failure);
  }

  if (int status = connectOpened(units, unitNumber, fileName, file, false); status != 0) return status;
  if (!replace) rememberInput(units, fileName);
  return 0;
}

int OpenUnit(Units& units, int32_t unitNumber, const char* name, size_t nameLength,
             OpenStatus status) {
  platform::File retired = platform::kNoFile;
  int result = OpenUnit(units, unitNumber, name, nameLength, status, retired);
  if (retired != platform::kNoFile) platform::CloseRemoved(retired);
  return result;
}

int OpenUnit(Units& units, int32_t unitNumber, const char* name, OpenStatus status) {
  return OpenUnit(units, unitNumber, name, std::strlen(name), status);
}

int ClaimUnitName(Units& units, int32_t unitNumber, const char* name, size_t nameLength,
                  NameClaim& claim) {
  claim = NameClaim{};
  if (units.statementActive) return errors::kStatementInProgress;
  if (unitNumber < 0 || unitNumber > kHighestUnitNumber) return errors::kUnitOutOfRange;
  char fileName[kMaxFileNameBytes + 1];
  if (int status = trimmedName(units, unitNumber, name, nameLength, fileName); status != 0) return status;
  // An input of this run, or a file its owner keeps, is never replaced by an output, whatever
  // spelling reaches it.
  if (isKept(units, fileName)) return errors::kFileInUse;
  platform::OpenFailure failure = platform::OpenFailure::None;
  if (int osError = platform::ClaimName(fileName, claim.file, claim.created, failure); osError != 0) {
    claim = NameClaim{};
    units.lostUnit.osError = osError;
    return openFailureNumber(failure);
  }
  return 0;
}

int OpenClaimedUnit(Units& units, int32_t unitNumber, const char* name, size_t nameLength,
                    NameClaim& claim, platform::File& retired) {
  retired = platform::kNoFile;
  NameClaim taken = claim;
  claim = NameClaim{};
  char fileName[kMaxFileNameBytes + 1];
  int status = units.statementActive ? errors::kStatementInProgress : 0;
  if (status == 0 && (unitNumber < 0 || unitNumber > kHighestUnitNumber)) status = errors::kUnitOutOfRange;
  if (status == 0) status = trimmedName(units, unitNumber, name, nameLength, fileName);
  if (status == 0 && !makeNumberTable(units)) status = errors::kNoUnitMemory;
  if (status == 0 && units.byNumber[unitNumber] != nullptr) {
    status = CloseUnit(units, unitNumber);
    if (status == 0) rememberLost(units, unitNumber, fileName, nullptr, 0);
  }
  if (status != 0) {
    if (taken.file != platform::kNoFile) ReleaseUnitName(name, nameLength, taken);
    return status;
  }
  platform::File file = platform::kNoFile;
  platform::OpenFailure failure = platform::OpenFailure::None;
  if (int osError = platform::ReplaceClaimed(fileName, taken.file, taken.created, file, retired, failure);
      osError != 0) {
    units.lostUnit.osError = osError;
    return openFailureNumber(failure);
  }
  return connectOpened(units, unitNumber, fileName, file, true);
}

void ReleaseUnitName(const char* name, size_t nameLength, NameClaim& claim) {
  if (claim.file == platform::kNoFile) return;
  char fileName[kMaxFileNameBytes + 1];
  (void)trimName(name, nameLength, fileName);
  platform::ReleaseClaim(fileName, claim.file, claim.created);
  claim = NameClaim{};
}

int OpenMemoryUnit(Units& units, int32_t unitNumber, MemoryFile& memory, const char* name) {
  if (units.statementActive) return errors::kStatementInProgress;
  if (unitNumber < 0 || unitNumber > kHighestUnitNumber) return errors::kUnitOutOfRange;
  if (!makeNumberTable(units)) return errors::kNoUnitMemory;
  if (units.byNumber[unitNumber] != nullptr) {
    if (int closeStatus = CloseUnit(units, unitNumber); closeStatus != 0) return closeStatus;
  }
  rememberLost(units, unitNumber, name, nullptr, 0);
  TextUnit* unit = newUnit(unitNumber, name);
  if (unit == nullptr) return errors::kNoUnitMemory;
  unit->memory = &memory;
  link(units, unit);
  return 0;
}

int FlushBuffer(TextUnit& unit) {
  WriteBuffer& out = unit.out;
  if (out.used == 0) return 0;
  const int64_t offset = unit.isConsole ? platform::kStreamPosition : out.fileOffset;
  if (int osError = UnitWriteAt(unit, offset, out.bytes, out.used); osError != 0) {
    unit.osError = osError;
    return errors::kWriteFailed;   // the bytes stay in the buffer; nothing claims they arrived
  }
  out.fileOffset += int64_t(out.used);
  out.used = 0;
  return 0;
}

int PutBytes(TextUnit& unit, const void* bytes, size_t byteCount) {
  const unsigned char* next = static_cast<const unsigned char*>(bytes);
  WriteBuffer& out = unit.out;
  while (byteCount > 0) {
    if (out.used == kWriteBufferBytes) {
      if (int status = FlushBuffer(unit); status != 0) return status;
    }
    size_t room = kWriteBufferBytes - out.used;
    size_t chunk = byteCount < room ? byteCount : room;
    std::memcpy(out.bytes + out.used, next, chunk);
    out.used += chunk;
    next += chunk;
    byteCount -= chunk;
  }
  // A full buffer goes out at once, so what stands in a file after a failure is all that filled.
  if (out.used == kWriteBufferBytes) return FlushBuffer(unit);
  return 0;
}

// Keeps a claimed unit's file held with exclusive use after the unit closes it, so no other run
// can claim it before this one ends. Without the memory or a handle for it, the file is let go
// at its close.
static void holdFile(Units& units, platform::File file) {
  if (units.heldFiles == nullptr)
    units.heldFiles.reset(new (std::nothrow) platform::File[kHighestUnitNumber + 1]);
  if (units.heldFiles == nullptr || units.heldFileCount > kHighestUnitNumber) return;
  platform::File holder = platform::kNoFile;
  if (platform::HoldFile(file, holder) == 0) units.heldFiles[units.heldFileCount++] = holder;
}

int CloseUnit(Units& units, int32_t unitNumber) {
  TextUnit* unit = FindUnit(units, unitNumber);
  if (unit == nullptr) {
    if (unitNumber != kConsoleOutputUnit && unitNumber != kConsoleInputUnit &&
        (unitNumber < 0 || unitNumber > kHighestUnitNumber))
      return errors::kUnitOutOfRange;
    return 0;
  }
  int status = 0;
  if (unit->layout == RecordLayout::ConsoleLayout && unit->lastOperation == LastOperation::Write)
    status = PutBytes(*unit, "\r\n", 2);
  if (int flushStatus = FlushBuffer(*unit); status == 0) status = flushStatus;
  if (unit->heldAfterClose) holdFile(units, unit->file);
  if (!unit->isConsole) {
    if (int osError = UnitClose(*unit); osError != 0 && status == 0) {
      unit->osError = osError;
      status = errors::kCloseFailed;
    }
  }
  if (status != 0) rememberLost(units, unitNumber, unit->fileName, unit, unit->osError);
  unlink(units, unit);
  release(unit);
  return status;
}

int CloseAllUnits(Units& units) {
  int firstStatus = 0;
  while (units.head != nullptr) {
    int status = CloseUnit(units, units.head->unitNumber);
    if (firstStatus == 0) firstStatus = status;
  }
  for (int32_t index = 0; index < units.heldFileCount; ++index) (void)platform::Close(units.heldFiles[index]);
  units.heldFileCount = 0;
  // The run is over: its kept files are forgotten, so a later file that reuses one of their inode
  // numbers (a test process runs many runs) is not taken for one of them.
  units.keptFileCount = 0;
  return firstStatus;
}

int32_t MostRecentUnitNumber(const Units& units) {
  return units.head != nullptr ? units.head->unitNumber : kNoUnit;
}

bool UnitConnected(const Units& units, int32_t unitNumber) {
  return FindUnit(units, unitNumber) != nullptr;
}

bool UnitFreeSpace(const Units& units, int32_t unitNumber, uint64_t& byteCount) {
  byteCount = 0;
  const TextUnit* unit = FindUnit(units, unitNumber);
  if (unit == nullptr || unit->isConsole || unit->memory != nullptr) return false;
  return platform::FreeSpaceOf(unit->file, byteCount) == 0;
}

TextUnit* FindUnit(const Units& units, int32_t unitNumber) {
  if (unitNumber >= 0 && unitNumber <= kHighestUnitNumber) return numbered(units, unitNumber);
  if (unitNumber == kConsoleOutputUnit) return units.consoleOutput;
  if (unitNumber == kConsoleInputUnit) return units.consoleInput;
  return nullptr;
}

static int connectConsole(Units& units, int32_t unitNumber, TextUnit*& unit) {
  bool output = unitNumber == kConsoleOutputUnit;
  const char* name = output ? "STDOUT" : "STDIN";
  platform::File file = platform::kNoFile;
  bool interactive = false;
  if (int status = ObtainConsoleHandle(*units.console, output, file, interactive); status != 0) {
    rememberLost(units, unitNumber, name, nullptr, 0);
    return status;
  }
  unit = newUnit(unitNumber, name);
  if (unit == nullptr) return errors::kNoUnitMemory;
  unit->file = file;
  unit->isConsole = true;
  unit->interactive = interactive;
  if (output) {
    unit->layout = RecordLayout::ConsoleLayout;
    unit->flushEachRecord = true;
  }
  link(units, unit);
  return 0;
}

int ConsoleOutputUnit(Units& units, TextUnit*& unit) {
  unit = units.consoleOutput;
  return unit != nullptr ? 0 : connectConsole(units, kConsoleOutputUnit, unit);
}

int ConsoleInputUnit(Units& units, TextUnit*& unit) {
  unit = units.consoleInput;
  return unit != nullptr ? 0 : connectConsole(units, kConsoleInputUnit, unit);
}

// Switches the unit to writing when it was not writing: whatever stood beyond the writing
// position goes. Returns 0 or the error number.
static int switchToWriting(TextUnit& unit) {
  if (unit.lastOperation == LastOperation::Write) return 0;
  if (unit.lastOperation == LastOperation::Read && unit.in.bytes != nullptr)
    unit.out.fileOffset = unit.in.loadOffset + (unit.in.next - unit.in.bytes);
  if (!unit.isConsole) {
    int64_t writingPosition = unit.out.fileOffset + int64_t(unit.out.used);
    if (int osError = UnitTruncate(unit, writingPosition); osError != 0) {
      unit.osError = osError;
      return errors::kCutFailed;
    }
  }
  unit.lastOperation = LastOperation::Write;
  return 0;
}

int BeginRecord(Units& units, int32_t unitNumber, TextUnit*& unit) {
  unit = nullptr;
  if (units.statementActive) return errors::kStatementInProgress;
  if (unitNumber == kConsoleOutputUnit) {
    if (int status = ConsoleOutputUnit(units, unit); status != 0) return status;
  } else {
    if (unitNumber < 0 || unitNumber > kHighestUnitNumber) return errors::kUnitOutOfRange;
    unit = numbered(units, unitNumber);
    if (unit == nullptr) return errors::kUnitNotConnected;
  }
  if (int status = switchToWriting(*unit); status != 0) return status;
  unit->column = 0;
  unit->highWaterColumn = 0;
  unit->recordCount += 1;
  if (unit->layout == RecordLayout::ConsoleLayout) return PutBytes(*unit, "\r\n", 2);
  return 0;
}

// A connected file unit of the plain layout, between records: one that takes runs of records.
static TextUnit* recordStreamUnit(const Units& units, int32_t unitNumber) {
  if (unitNumber < 0 || unitNumber > kHighestUnitNumber) return nullptr;
  TextUnit* unit = numbered(units, unitNumber);
  if (unit == nullptr || unit->isConsole || unit->layout != RecordLayout::PlainLayout ||
      unit->flushEachRecord)
    return nullptr;
  return unit;
}

int NextRecordPlace(const Units& units, int32_t unitNumber, RecordPlace& place) {
  const TextUnit* unit = recordStreamUnit(units, unitNumber);
  if (unit == nullptr) return errors::kUnitNotConnected;
  place.recordsBegun = unit->recordCount;
  if (unit->lastOperation == LastOperation::Read && unit->in.bytes != nullptr)
    place.fileOffset = unit->in.loadOffset + (unit->in.next - unit->in.bytes);
  else
    place.fileOffset = unit->out.fileOffset + int64_t(unit->out.used);
  return 0;
}

int AppendRecords(Units& units, int32_t unitNumber, const unsigned char* records,
                  int64_t recordCount, int64_t recordBytes) {
  if (units.statementActive) return errors::kStatementInProgress;
  TextUnit* unit = recordStreamUnit(units, unitNumber);
  if (unit == nullptr) return errors::kUnitNotConnected;
  if (recordCount <= 0) return 0;
  if (int status = switchToWriting(*unit); status != 0) return status;
  WriteBuffer& out = unit->out;
  const int64_t startPlace = out.fileOffset + int64_t(out.used);
  const unsigned char* next = records;
  size_t left = size_t(recordCount) * size_t(recordBytes);
  int status = 0;
  while (left > 0) {
    if (out.used == 0 && left >= kWriteBufferBytes) {
      // A whole buffer lies in the run: it goes out from the caller's bytes, not through a copy.
      if (int osError = UnitWriteAt(*unit, out.fileOffset, next, kWriteBufferBytes);
          osError != 0) {
        // As after a failed flush, the bytes stand in the buffer and nothing claims they arrived.
        std::memcpy(out.bytes, next, kWriteBufferBytes);
        out.used = kWriteBufferBytes;
        unit->osError = osError;
        status = errors::kWriteFailed;
        break;
      }
      out.fileOffset += int64_t(kWriteBufferBytes);
      next += kWriteBufferBytes;
      left -= kWriteBufferBytes;
      continue;
    }
    const size_t room = kWriteBufferBytes - out.used;
    const size_t chunk = left < room ? left : room;
    std::memcpy(out.bytes + out.used, next, chunk);
    out.used += chunk;
    next += chunk;
    left -= chunk;
    // A full buffer goes out at once, as it does for records written one by one.
    if (out.used == kWriteBufferBytes) {
      if (status = FlushBuffer(*unit); status != 0) break;
    }
  }
  unit->column = 0;
  unit->highWaterColumn = 0;
  if (status != 0) {
    // The records begun: those whose first byte lies before the end of the buffer that failed.
    const int64_t filledTo = out.fileOffset + int64_t(out.used);
    unit->recordCount += (filledTo - startPlace + recordBytes - 1) / recordBytes;
    return status;
  }
  unit->recordCount += recordCount;
  return 0;
}

int EndRecord(TextUnit& unit) {
  if (unit.layout == RecordLayout::PlainLayout) {
    if (int status = PutBytes(unit, "\r\n", 2); status != 0) return status;
  }
  unit.column = 0;
  unit.highWaterColumn = 0;
  if (unit.flushEachRecord) return FlushBuffer(unit);
  return 0;
}

int WriteTextRecord(Units& units, int32_t unitNumber, const char* text, size_t length) {
  TextUnit* unit = nullptr;
  if (int status = BeginRecord(units, unitNumber, unit); status != 0) return status;
  if (int status = PutBytes(*unit, text, length); status != 0) return status;
  unit->column = int(length);
  unit->highWaterColumn = int(length);
  return EndRecord(*unit);
}

int WriteTextRecord(Units& units, int32_t unitNumber, const char* text) {
  return WriteTextRecord(units, unitNumber, text, std::strlen(text));
}

int WriteEmptyRecord(Units& units, int32_t unitNumber) {
  TextUnit* unit = nullptr;
  if (int status = BeginRecord(units, unitNumber, unit); status != 0) return status;
  return EndRecord(*unit);
}

void BeginStatement(Units& units) { units.statementActive = true; }

void EndStatement(Units& units) { units.statementActive = false; }

bool StatementInProgress(const Units& units) { return units.statementActive; }

Failure UnitFailure(const Units& units, int32_t unitNumber, int errorNumber) {
  Failure failure;
  if (const TextUnit* unit = FindUnit(units, unitNumber); unit != nullptr) {
    failure.unitKnown = true;
    failure.isConsole = unit->isConsole;
    failure.unitNumber = unit->unitNumber;
    std::memcpy(failure.fileName, unit->fileName, sizeof failure.fileName);
    failure.recordNumber = unit->recordCount;
    failure.osError = unit->osError;
  } else if (units.lostUnit.unitKnown && units.lostUnit.unitNumber == unitNumber) {
    failure = units.lostUnit;
  }
  failure.errorNumber = errorNumber;
  return failure;
}

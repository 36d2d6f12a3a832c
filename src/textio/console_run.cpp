// The console's life, the pause and stop of a normal run, and the diagnostic that ends a failed
// run: its text is composed from the message file found in the current directory or on PATH.
#include "textio/console_run.h"

#include <cstring>

#include "textio/error_numbers.h"

namespace {

// Must equal the whole first line of a message file, so a new version needs this text changed
// together with the file.
constexpr const char kVersionMark[] = "ISOMESH MESSAGES 1";
constexpr const char kColumnKey[] = "COLUMN";

// The diagnostic under construction, cut at kDiagnosticBytes.
struct DiagnosticText {
  // Storage belongs to the caller. Appending checks only against kDiagnosticBytes, so a smaller
  // buffer is sound only for text known to be short.
  char* bytes;
  size_t length = 0;
};

}  // namespace

// Keeps length at or below kDiagnosticBytes, so the subtraction cannot wrap. With 250 bytes used,
// a 10-byte piece keeps its first 5 and later pieces add nothing. No terminating zero is written;
// readers go by length.
static void append(DiagnosticText& text, const char* bytes, size_t length) {
  size_t room = kDiagnosticBytes - text.length;
  if (length > room) length = room;
  std::memcpy(text.bytes + text.length, bytes, length);
  text.length += length;
}

static void append(DiagnosticText& text, const char* bytes) { append(text, bytes, std::strlen(bytes)); }

static void appendNumber(DiagnosticText& text, int64_t value) {
  // The longest value, the lowest int64_t, takes 19 digits and a sign, 20 characters in all.
  char digits[21];
  char* first = digits + sizeof digits;
  // Negating in unsigned arithmetic gives the right magnitude even for the lowest int64_t, whose
  // signed negation would overflow.
  uint64_t magnitude = value < 0 ? 0u - uint64_t(value) : uint64_t(value);
  // Digits come out last first, hence the filling from the end; testing after the first pass makes
  // 0 print as "0".
  do {
    *--first = char('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--first = '-';
  append(text, first, size_t(digits + sizeof digits - first));
}

// Reads the file at path into the message file record. Returns true when it could be opened.
static bool readMessageFile(MessageFile& messageFile, const char* path) {
  platform::File file = platform::kNoFile;
  if (platform::OpenShared(path, file) != 0) return false;
  messageFile.length = 0;
  // A read may deliver less than asked, so reading goes on until nothing more comes, a read fails
  // or the room is full. A failed read keeps the bytes already there and still counts as found; an
  // empty result then fails the version check.
  while (messageFile.length < kMessageFileBytes) {
    size_t got = 0;
    if (platform::ReadAt(file, int64_t(messageFile.length),
                         reinterpret_cast<unsigned char*>(messageFile.bytes) + messageFile.length,
                         kMessageFileBytes - messageFile.length, got) != 0 ||
        got == 0)
      break;
    messageFile.length += got;
  }
  (void)platform::Close(file);
  // Recorded only for a file that opened, as the incompatible-file diagnostic names it.
  size_t pathLength = strnlen(path, sizeof messageFile.path - 1);
  std::memcpy(messageFile.path, path, pathLength);
  messageFile.path[pathLength] = 0;
  return true;
}

// Looks for the message file in the current directory, then in each directory of PATH.
static bool findMessageFile(MessageFile& messageFile) {
  if (readMessageFile(messageFile, kMessageFileName)) return true;
  size_t searchPathLength =
      platform::GetEnvironment("PATH", messageFile.searchPath, sizeof messageFile.searchPath);
  // A PATH that is empty or does not fit the buffer is not searched at all.
  if (searchPathLength == 0 || searchPathLength >= sizeof messageFile.searchPath) return false;
  const char* searchPath = messageFile.searchPath;
  // The longest entry, a separator, the 11-character name and its zero take 1027 bytes, within
  // these 1078.
  char candidate[kMaxPathEntryBytes + 64];
  const size_t nameLength = std::strlen(kMessageFileName);
  for (const char* entry = searchPath; *entry != 0;) {
    const char* entryEnd = std::strchr(entry, platform::kSearchPathSeparator);
    if (entryEnd == nullptr) entryEnd = entry + std::strlen(entry);
    size_t entryLength = size_t(entryEnd - entry);
    // Skipping empty entries, as between two adjacent separators, also keeps candidate[length - 1]
    // below from indexing before the array.
    if (entryLength > 0 && entryLength <= kMaxPathEntryBytes) {
      std::memcpy(candidate, entry, entryLength);
      size_t length = entryLength;
      if (candidate[length - 1] != platform::kFolderSeparator)
        candidate[length++] = platform::kFolderSeparator;
      std::memcpy(candidate + length, kMessageFileName, nameLength + 1);
      if (readMessageFile(messageFile, candidate)) return true;
    }
    // Steps over a separator but stays on the final zero, which ends the loop.
    entry = *entryEnd != 0 ? entryEnd + 1 : entryEnd;
  }
  return false;
}

// One line of the message file: [line, lineEnd) without its line end.
struct Line {
  const char* begin;
  const char* end;
};

// An empty line still returns true with begin equal to end; only the end of the file gives false.
// A last line without a line end counts too. The pointers refer to the file's bytes and hold only
// until those are read anew.
static bool nextLine(const char*& cursor, const char* fileEnd, Line& line) {
  if (cursor >= fileEnd) return false;
  line.begin = cursor;
  while (cursor < fileEnd && *cursor != '\n') ++cursor;
  line.end = cursor;
  if (cursor < fileEnd) ++cursor;
  if (line.end > line.begin && line.end[-1] == '\r') --line.end;
  return true;
}

// The text of the line whose key (before its tab) is key, or false.
static bool findText(const MessageFile& messageFile, const char* key, Line& text) {
  const char* cursor = messageFile.bytes;
  const char* fileEnd = messageFile.bytes + messageFile.length;
  Line line;
  (void)nextLine(cursor, fileEnd, line);   // the version mark
  size_t keyLength = std::strlen(key);
  while (nextLine(cursor, fileEnd, line)) {
    // The length test comes first so that the comparison and the tab lie inside the line. The tab
    // makes the match exact: key "9" does not find a line starting "94".
    if (size_t(line.end - line.begin) > keyLength && std::memcmp(line.begin, key, keyLength) == 0 &&
        line.begin[keyLength] == '\t') {
      text.begin = line.begin + keyLength + 1;
      text.end = line.end;
      return true;
    }
  }
  return false;
}

static bool versionMatches(const MessageFile& messageFile) {
  const char* cursor = messageFile.bytes;
  Line line;
  if (!nextLine(cursor, messageFile.bytes + messageFile.length, line)) return false;
  size_t length = size_t(line.end - line.begin);
  // Comparing lengths first keeps memcmp inside the line and refuses a longer mark that merely
  // begins the same.
  return length == sizeof kVersionMark - 1 && std::memcmp(line.begin, kVersionMark, length) == 0;
}

// Tries the file, its version and the text in that order; each failure returns its own short
// message with the shown number, without the details or the closing ".\r\n".
size_t ComposeDiagnostic(MessageFile& messageFile, const Failure& failure, char* bytes) {
  DiagnosticText text{bytes};
  const int errorNumber = failure.errorNumber;
  const int shownNumber = errors::ShownNumber(errorNumber);
  if (!findMessageFile(messageFile)) {
    append(text, "Cannot open error file \"");
    append(text, kMessageFileName);
    append(text, "\", error # ");
    appendNumber(text, shownNumber);
    return text.length;
  }
  if (!versionMatches(messageFile)) {
    append(text, "Incompatible error file \"");
    append(text, messageFile.path);
    append(text, "\", error # ");
    appendNumber(text, shownNumber);
    return text.length;
  }
  // Small enough because a shown number runs from 1 to 256, three digits and the zero at most.
  char key[12];
  DiagnosticText keyText{key};
  appendNumber(keyText, shownNumber);
  key[keyText.length] = 0;
  Line message;
  if (!findText(messageFile, key, message)) {
    append(text, "Missing error text, error # ");
    appendNumber(text, shownNumber);
    return text.length;
  }
  append(text, message.begin, size_t(message.end - message.begin));
  // The bits are tested on the full error number, since the shown one has lost them. kEndOfFile,
  // 18525, is shown as 94 and carries both bits, so it gets unit and record details;
  // kConsoleMissing, 16519, is shown as 136 and gets only the unit's.
  if ((errorNumber & errors::kUnitDetailsBit) != 0 && failure.unitKnown) {
    append(text, ", FILE=");
    append(text, failure.fileName);
    append(text, ", UNIT=");
    if (failure.isConsole) append(text, "*");
    else appendNumber(text, failure.unitNumber);
  }
  if ((errorNumber & errors::kRecordDetailsBit) != 0 && failure.unitKnown) {
    append(text, " RECORD=");
    appendNumber(text, failure.recordNumber);
    Line column;
    if (findText(messageFile, kColumnKey, column))
      append(text, column.begin, size_t(column.end - column.begin));
    appendNumber(text, failure.column);
  }
  // Subject to the same cut, so a diagnostic that fills the buffer ends without it.
  append(text, ".\r\n");
  return text.length;
}

size_t CloseFailedRun(Units& units, MessageFile& messages, const Failure& failure, char* text) {
  EndStatement(units);
  (void)CloseAllUnits(units);   // failures while closing are not reported: this diagnostic is
  // Works after the units are closed because the failure holds its own copy of the file name and
  // numbers.
  return ComposeDiagnostic(messages, failure, text);
}

void failRun(Units& units, MessageFile& messages, const Failure& failure) {
  char text[kDiagnosticBytes];
  size_t length = CloseFailedRun(units, messages, failure, text);
  platform::ShowMessageBox("ERROR", text, length, true);
  // Follows the box, so a console created for the run stays until the user has dismissed the
  // message.
  ReleaseConsoleIfCreated(*units.console);
  platform::ExitProcess(4);
}

void pauseRun() { platform::ShowMessageBox("PAUSE", "", 0, false); }

int CloseRemainingUnits(Units& units, Failure& failure) {
  while (TextUnit* unit = MostRecentUnit(units)) {
    // Copied before the close, so that nothing is read through the unit pointer afterwards.
    int32_t unitNumber = unit->unitNumber;
    if (int status = CloseUnit(units, unitNumber); status != 0) {
      // Taken while the failed unit is still connected, so its details can be looked up by number.
      failure = UnitFailure(units, unitNumber, status);
      return status;
    }
  }
  return 0;
}

// Closes no unit itself; CloseRemainingUnits has to have succeeded before.
void stopRun(const ConsoleState& console) {
  ReleaseConsoleIfCreated(console);
  platform::ExitProcess(0);
}

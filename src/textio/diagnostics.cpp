// The diagnostic that ends a failed run: its text is composed from the message file found in the
// current directory, on PATH or beside the program.
#include "textio/diagnostics.h"

#include <cstring>

#include "textio/error_numbers.h"

namespace {

constexpr const char kVersionMark[] = "ISOMESH MESSAGES 1";
constexpr const char kColumnKey[] = "COLUMN";
constexpr const char kDefaultColumnText[] = ", COLUMN=";

// The diagnostic under construction, cut at kDiagnosticBytes.
struct DiagnosticText {
  char* bytes;
  size_t length = 0;
};

}  // namespace

static void append(DiagnosticText& text, const char* bytes, size_t length) {
  size_t room = kDiagnosticBytes - text.length;
  if (length > room) length = room;
  std::memcpy(text.bytes + text.length, bytes, length);
  text.length += length;
}

static void append(DiagnosticText& text, const char* bytes) { append(text, bytes, std::strlen(bytes)); }

static void appendNumber(DiagnosticText& text, int64_t value) {
  char digits[21];
  char* first = digits + sizeof digits;
  uint64_t magnitude = value < 0 ? 0u - uint64_t(value) : uint64_t(value);
  do {
    *--first = char('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--first = '-';
  append(text, first, size_t(digits + sizeof digits - first));
}

bool NextMessageFilePlace(MessageFilePlaces& places, char (&path)[kMessagePathBytes]) {
  const size_t nameLength = std::strlen(kMessageFileName);
  if (!places.currentDirectoryDone) {
    places.currentDirectoryDone = true;
    size_t searchPathLength = platform::GetEnvironment("PATH", places.searchPath, kSearchPathBytes);
    if (searchPathLength > 0 && searchPathLength < kSearchPathBytes) places.nextEntry = places.searchPath;
    std::memcpy(path, kMessageFileName, nameLength + 1);
    return true;
  }
  while (places.nextEntry != nullptr && *places.nextEntry != 0) {
    const char* entry = places.nextEntry;
    const char* entryEnd = std::strchr(entry, platform::kSearchPathSeparator);
    if (entryEnd == nullptr) entryEnd = entry + std::strlen(entry);
    places.nextEntry = *entryEnd != 0 ? entryEnd + 1 : entryEnd;
    size_t entryLength = size_t(entryEnd - entry);
    if (entryLength == 0 || entryLength > kMaxPathEntryBytes) continue;
    std::memcpy(path, entry, entryLength);
    size_t length = entryLength;
    if (path[length - 1] != platform::kFolderSeparator) path[length++] = platform::kFolderSeparator;
    std::memcpy(path + length, kMessageFileName, nameLength + 1);
    return true;
  }
  if (!places.programFolderDone) {
    places.programFolderDone = true;
    size_t length = platform::ExecutableFolder(path, kMessagePathBytes - nameLength);
    if (length == 0) return false;
    std::memcpy(path + length, kMessageFileName, nameLength + 1);
    return true;
  }
  return false;
}

// Opens the message file that a diagnostic uses: the first regular file of that name found, one
// that is not (a pipe, a device, a directory) passed over. Returns true with the file and path.
static bool openMessageFile(MessageFile& messageFile, platform::File& file) {
  char (&path)[kMessagePathBytes] = messageFile.path;
  MessageFilePlaces places{messageFile.searchPath};
  while (NextMessageFilePlace(places, path))
    if (platform::OpenShared(path, file) == 0) return true;
  return false;
}

// A line of the message file as the scan keeps it: its first bytes, enough for any key and for
// a text as long as a diagnostic can show.
struct ScannedLine {
  char bytes[kDiagnosticBytes + 32];
  size_t length = 0;   // bytes kept
  bool cut = false;    // the line went on beyond them
};

// Copies the text after "key<tab>" of the line into the field when the line has that key.
static bool takeText(const ScannedLine& line, const char* key, char (&text)[kDiagnosticBytes],
                     size_t& textLength) {
  size_t keyLength = std::strlen(key);
  if (line.length <= keyLength || std::memcmp(line.bytes, key, keyLength) != 0 ||
      line.bytes[keyLength] != '\t')
    return false;
  size_t length = line.length - keyLength - 1;
  if (length > kDiagnosticBytes) length = kDiagnosticBytes;
  std::memcpy(text, line.bytes + keyLength + 1, length);
  textLength = length;
  return true;
}

// One whole line: the first is the version mark, the first line of each key gives its text.
static void takeLine(MessageFile& messageFile, ScannedLine& line, bool first, const char* key) {
  if (!line.cut && line.length > 0 && line.bytes[line.length - 1] == '\r') --line.length;
  if (first) {
    messageFile.versionMatches = !line.cut && line.length == sizeof kVersionMark - 1 &&
                                 std::memcmp(line.bytes, kVersionMark, line.length) == 0;
  } else if (!messageFile.textFound &&
             takeText(line, key, messageFile.text, messageFile.textLength)) {
    messageFile.textFound = true;
  } else if (!messageFile.columnFound &&
             takeText(line, kColumnKey, messageFile.column, messageFile.columnLength)) {
    messageFile.columnFound = true;
  }
  line.length = 0;
  line.cut = false;
}

// Reads the open message file, up to kMessageFileBytes, for its version mark, the text of key
// and the column text, then closes it.
static void scanMessageFile(MessageFile& messageFile, platform::File file, const char* key) {
  messageFile.versionMatches = messageFile.textFound = messageFile.columnFound = false;
  ScannedLine line;
  bool first = true;
  unsigned char chunk[4096];
  for (size_t total = 0; total < kMessageFileBytes;) {
    size_t got = 0;
    size_t wanted = kMessageFileBytes - total < sizeof chunk ? kMessageFileBytes - total : sizeof chunk;
    if (platform::ReadAt(file, int64_t(total), chunk, wanted, got) != 0 || got == 0) break;
    total += got;
    for (size_t index = 0; index < got; ++index) {
      if (chunk[index] == '\n') {
        takeLine(messageFile, line, first, key);
        first = false;
      } else if (line.length < sizeof line.bytes) {
        line.bytes[line.length++] = char(chunk[index]);
      } else {
        line.cut = true;
      }
    }
    if (!first && messageFile.textFound && messageFile.columnFound) break;
  }
  if (line.length > 0 || line.cut) takeLine(messageFile, line, first, key);   // no line end
  (void)platform::Close(file);
}

size_t ComposeDiagnostic(MessageFile& messageFile, const Failure& failure, char* bytes) {
  DiagnosticText text{bytes};
  const int errorNumber = failure.errorNumber;
  const int shownNumber = errors::ShownNumber(errorNumber);
  platform::File file = platform::kNoFile;
  if (!openMessageFile(messageFile, file)) {
    append(text, "Cannot open error file \"");
    append(text, kMessageFileName);
    append(text, "\", error # ");
    appendNumber(text, shownNumber);
    return text.length;
  }
  char key[12];
  DiagnosticText keyText{key};
  appendNumber(keyText, shownNumber);
  key[keyText.length] = 0;
  scanMessageFile(messageFile, file, key);
  if (!messageFile.versionMatches) {
    append(text, "Incompatible error file \"");
    append(text, messageFile.path);
    append(text, "\", error # ");
    appendNumber(text, shownNumber);
    return text.length;
  }
  if (!messageFile.textFound) {
    append(text, "Missing error text, error # ");
    appendNumber(text, shownNumber);
    return text.length;
  }
  append(text, messageFile.text, messageFile.textLength);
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
    // A message file without the column text still keeps the two numbers apart.
    if (messageFile.columnFound) append(text, messageFile.column, messageFile.columnLength);
    else append(text, kDefaultColumnText);
    appendNumber(text, failure.column);
  }
  append(text, ".\r\n");
  return text.length;
}

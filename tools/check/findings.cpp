// The verdict: the facts of a run's reading turned into sentences, and the traps that a run takes
// silently (or stops on) turned into findings with their fixes.
#include "findings.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "platform/platform.h"
#include "textio/field_records.h"

namespace checker {

namespace {

// Turns the facts of a run's reading and the raw bytes of its inputs into report lines, notes and
// findings. AnalyseRun is the way in: it goes through the prompt name, reading errors, line ends,
// the field and the levels, appending to one Report, so the order of the steps is the order of the
// printed text. The facts say what the run understood, while the texts are split again here to see
// what was written; where the two differ, a finding explains it. The file system is asked what
// names reach, but nothing is written.
constexpr long long kVertexNumberLimit = 1000000;   // six columns: 1000000 shows as asterisks
constexpr long long kVertexRecordBytes = kVertexRecordColumns + 2;     // with CR LF
constexpr long long kTriangleRecordBytes = kTriangleRecordColumns + 2;
// The records a mesh file holds once, whatever its size. The blank one counts too, as its CR LF
// takes two bytes; together they come to 109 bytes.
constexpr const char* kMeshRecords[] = {"MESH    dimension = 3 ElemType Triangular Nnode = 3",
                                        "Coordinates", "end coordinates", "", "Elements",
                                        "end elements"};

}  // namespace

// Shortest digits that read back as the same value. to_chars writes no terminator, so the string
// ends at the pointer it returns.
static std::string number(double value) {
  char text[40];
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// Kept apart from the double overload because the shortest digits depend on the type: the float
// 0.1 gives 0.1 here but 0.10000000149011612 once widened.
static std::string number(float value) {
  char text[40];
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// Vertices are not shared, so three of them make one triangle record. Three vertices give the
// fixed 109 bytes plus three vertex records and one triangle record.
long long MeshFileBytes(long long vertexCount) {
  long long bytes = 0;
  for (const char* record : kMeshRecords) bytes += (long long)std::strlen(record) + 2;
  return bytes + vertexCount * kVertexRecordBytes + vertexCount / 3 * kTriangleRecordBytes;
}

// Adds a plain s, so a noun with another plural, such as vertex, has to be written out by the
// caller.
std::string Counted(long long count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Makes text from files harmless to print: control bytes become \x and two hex digits, so ESC (27)
// shows as \x1b. A backslash is doubled, so a name that really contains those four characters
// looks different. Bytes from 128 up pass unchanged.
std::string Printable(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  // Unsigned, because as a negative char a byte from 128 up would count as below 32 and index the
  // digits out of range.
  for (unsigned char c : text) {
    if (c < 32 || c == 127)
      shown += std::string("\\x") + kDigits[c >> 4] + kDigits[c & 15];
    else if (c == '\\')
      shown += "\\\\";
    else
      shown += char(c);
  }
  return shown;
}

static std::string byteSize(long long bytes) { return Counted(bytes, "byte"); }

long long BareLineFeeds(const std::string& bytes) {
  long long count = 0;
  // Stops at 0x1A, where records() stops too, so bytes after the end mark raise no finding. One LF
  // in "a\nb\r\n" counts, the first.
  for (size_t at = 0; at < bytes.size() && bytes[at] != '\x1a'; ++at)
    if (bytes[at] == '\n' && (at == 0 || bytes[at - 1] != '\r')) ++count;
  return count;
}

// The records of a file: split at CR, the byte after each CR dropped, ended by 0x1A.
static std::vector<std::string> records(const std::string& bytes) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t at = 0; at < bytes.size() && bytes[at] != '\x1a'; ++at) {
    if (bytes[at] == '\r') {
      lines.push_back(line);
      line.clear();
      // Together with the loop's own step this drops the byte after the CR, whatever it is. An LF
      // with no CR before it stays in the record, so a file with bare line feeds comes out as one
      // long record.
      ++at;
    } else {
      line += bytes[at];
    }
  }
  // A last record without its CR still counts, but nothing is added after a closing CR LF.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

static bool isBlank(char c) { return c == ' ' || c == '\t'; }
static bool isSeparator(char c) { return isBlank(c) || c == ',' || c == '/'; }

// Splits the list again to get the names as typed, which the run's facts no longer show. The first
// record that is not blank is the count and gives no name; later ones give one entry in order,
// whatever the count says, so the result can be longer or shorter than the run's levels.
std::vector<WrittenName> WrittenLevelNames(const std::string& levelList) {
  std::vector<WrittenName> names;
  bool countSeen = false;
  for (const std::string& line : records(levelList)) {
    size_t at = 0;
    while (at < line.size() && isBlank(line[at])) ++at;
    if (at == line.size()) continue;   // a blank record: the reader passes over it
    if (!countSeen) {
      countSeen = true;
      continue;
    }
    WrittenName name;
    while (at < line.size() && !isSeparator(line[at])) ++at;   // the value
    while (at < line.size() && isBlank(line[at])) ++at;
    // At most one comma is passed over between value and name; blanks may stand on either side of
    // it.
    if (at < line.size() && line[at] == ',') ++at;
    while (at < line.size() && isBlank(line[at])) ++at;
    if (at < line.size() && (line[at] == '\'' || line[at] == '"')) {
      char quote = line[at++];
      name.quoted = true;
      while (at < line.size()) {
        // Inside quotes a doubled quote stands for one, so 'it''s' gives it's; a single one ends
        // the name. With no closing quote the name runs to the end of the record.
        if (line[at] == quote) {
          if (at + 1 < line.size() && line[at + 1] == quote) {
            name.text += quote;
            at += 2;
            continue;
          }
          break;
        }
        name.text += line[at++];
      }
      // A quoted name is not cut at a slash, so both forms agree and no slash finding can follow.
      name.untilBlank = name.text;
    } else {
      size_t start = at;
      while (at < line.size() && !isSeparator(line[at])) ++at;
      name.text = line.substr(start, at - start);
      while (at < line.size() && !isBlank(line[at]) && line[at] != ',') ++at;
      // Reads on past slashes to the next blank or comma, from the same start. For out/a.msh text
      // is out and untilBlank is out/a.msh, and that difference is what analyseLevels reports.
      name.untilBlank = line.substr(start, at - start);
    }
    names.push_back(name);
  }
  return names;
}

// What a name reaches, for telling names of one file apart: the file's identity when it exists,
// else the name itself. regular tells whether it is a regular file (true when there is none yet).
static std::string fileKey(const std::string& name, bool& regular) {
  // The overload with an error code is used so that a name that cannot be looked up does not throw
  // out of the report.
  std::error_code code;
  std::filesystem::file_status status = std::filesystem::status(name, code);
  regular = !std::filesystem::exists(status) || std::filesystem::is_regular_file(status);
  platform::FileId id;
  // The two prefixes keep the kinds of key apart, so a file whose name is made of digits cannot
  // match another's identity.
  if (platform::FileIdOf(name.c_str(), id) != 0) return "name " + name;
  return "file " + std::to_string(id.device) + " " + std::to_string(id.inode);
}

// Whether the name stands for one of the run's standard streams, whatever they are at the time.
static bool namesStandardStream(const std::string& name) {
  // Matches whatever descriptor number follows the prefix, not just 0 to 2.
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"})
    if (name.compare(0, std::strlen(prefix), prefix) == 0) return true;
  return name == "/dev/stdin" || name == "/dev/stdout" || name == "/dev/stderr";
}

// The part before the last slash: out/a.msh gives out and /a.msh gives /, where the slash itself
// is kept. A bare name gives an empty string, which the caller takes as the current folder.
static std::string folderOf(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

static const char* kAxisNames[] = {"x", "y", "z"};
static const char* kExtentNames[] = {"a", "b", "c"};

// Why the axes get other counts than 2e/h + 1 suggests, with half-extents that give them; axes
// with the same half-extent share one sentence. Empty when the counts are the ones meant.
static std::string countAdvice(const FieldFacts& field) {
  std::string advice;
  bool done[3] = {false, false, false};
  for (int axis = 0; axis < 3; ++axis) {
    float e = field.halfExtents[axis];
    // With half-extent 1 and h 0.1, the stored float h is slightly above a tenth, so the ratio is
    // about 19.9999997. Rounding gives 21 points as the count meant, while the rule, which cuts,
    // gives 20.
    double ratio = 2.0 * double(e) / double(field.spacing);
    long long meant = std::llround(ratio) + 1;
    // Passes over an axis already named with an earlier one, one that got the count meant, and one
    // whose ratio is more than 0.001 from a whole number, where no intended count can be told.
    if (done[axis] || meant == field.points[axis] || std::fabs(ratio - std::round(ratio)) > 1e-3) continue;
    std::vector<int> sharing = {axis};
    for (int other = axis + 1; other < 3; ++other) {
      if (field.halfExtents[other] == e && field.points[other] == field.points[axis]) {
        done[other] = true;
        sharing.push_back(other);
      }
    }
    std::string axes, extents;
    for (size_t at = 0; at < sharing.size(); ++at) {
      // Joins the names as prose: x, then x and y, then x, y and z. The half-extents are joined as
      // a = b = c, since one value serves them.
      axes += std::string(at == 0 ? "" : at + 1 == sharing.size() ? " and " : ", ") + kAxisNames[sharing[at]];
      extents += std::string(at == 0 ? "" : " = ") + kExtentNames[sharing[at]];
    }
    long double r = 1.0L / (long double)field.spacing;
    float larger = e;
    // Steps up one float at a time and stops at the first half-extent for which the count rule,
    // repeated here with its cut to a whole number, gives the count meant. For 1 and 0.1 the first
    // step, 1.0000001, already gives 21.
    for (int step = 0; step < 64; ++step) {
      larger = std::nextafter(larger, INFINITY);
      if ((long long)((2.0L * (long double)larger) * r + 1.0L) == meant) break;
    }
    advice += " Along " + axes + ", 2e/h is " + number(ratio) + " with h as stored (" +
              number(double(field.spacing)) + "), so the count rule gives " + std::to_string(field.points[axis]) +
              " points, not " + std::to_string(meant) + ": write " + extents + " = " + number(larger) +
              ", or use a spacing that is a power of two (isomesh-import writes such headers).";
  }
  return advice;
}

static void analyseField(const RunFacts& facts, const InputTexts& texts, Report& report) {
  const FieldFacts& field = facts.field;
  // Without a header the other field facts mean nothing; the reading error itself is reported by
  // addReading.
  if (!field.headerRead) return;
  report.lines.push_back("  header: NP " + std::to_string(field.declaredPoints) + ", half-extents " +
                         number(field.halfExtents[0]) + " " + number(field.halfExtents[1]) + " " +
                         number(field.halfExtents[2]) + ", h " + number(field.spacing));
  const int32_t* n = field.points;
  // An empty grid has no point count to compare with NP or the values, so it gets one finding and
  // the rest is left out.
  if (n[0] < 1 || n[1] < 1 || n[2] < 1) {
    std::string why;
    // Written as a negation so that a NaN spacing is caught too. The spacing is named first, then
    // the first negative half-extent, and the general reason is left for when neither applies.
    if (!(field.spacing > 0)) why = "h = " + number(field.spacing) + " is not positive";
    for (int axis = 0; axis < 3 && why.empty(); ++axis)
      if (field.halfExtents[axis] < 0)
        why = std::string("the half-extent ") + kExtentNames[axis] + " = " +
              number(field.halfExtents[axis]) + " is negative";
    if (why.empty()) why = "the count rule gives fewer than one point on an axis";
    report.findings.push_back("The grid is empty (" + std::to_string(n[0]) + " x " + std::to_string(n[1]) +
                              " x " + std::to_string(n[2]) + " points): " + why +
                              ". A run reads no value, ends with status 0 and writes every mesh file empty.");
    return;
  }
  // The first factor is widened before the products: 2000 points on each axis make 8000000000,
  // past 32 bits.
  int64_t pointCount = int64_t(n[0]) * n[1] * n[2];
  report.lines.push_back("  grid: " + std::to_string(n[0]) + " x " + std::to_string(n[1]) + " x " +
                         std::to_string(n[2]) + " = " + std::to_string(pointCount) + " points");
  // The ranges are shown just for a field read to the end; after an error there may be no complete
  // range to show.
  if (facts.fieldFile.errorNumber == 0) {
    for (int axis = 0; axis < 3; ++axis)
      report.lines.push_back(std::string("  ") + kAxisNames[axis] + " from " + number(field.coordinateLow[axis]) +
                             " to " + number(field.coordinateHigh[axis]));
    report.lines.push_back("  values from " + number(field.valueLow) + " to " + number(field.valueHigh));
  }
  if (field.declaredPoints != pointCount) {
    std::string text = "NP is " + std::to_string(field.declaredPoints) + " but the half-extents and h give " +
                       std::to_string(pointCount) + " points; a run never compares them and reads " +
                       std::to_string(pointCount) + " values.";
    text += countAdvice(field);
    std::vector<std::string> lines = records(texts.field);
    // Records 0 to 2 hold NP, the half-extents and h, so index 3 is the line the run skips.
    if (lines.size() > 3) {
      const char* start = lines[3].c_str();
      char* end = nullptr;
      std::strtod(start, &end);
      while (end != nullptr && *end != '\0' && isBlank(*end)) ++end;
      // The whole record must be one number, trailing blanks aside. The test of end against start
      // rules out an empty record, where strtod takes nothing and end already stands at the
      // terminator.
      if (end != start && end != nullptr && *end == '\0')
        text += " The line after h, which a run skips whatever it holds, is a number: if the file has no "
                "header, its first values were taken as NP, a, b, c and h.";
    }
    report.findings.push_back(text);
  }
  // A negative count means there is no shortage to report, so 0 is a real count: a file that holds
  // no values at all.
  if (field.valuesPresent >= 0)
    report.findings.push_back("The file holds " + Counted(field.valuesPresent, "value") + ", the grid needs " +
                              std::to_string(pointCount) + ".");
  if (field.valuesLeft > 0)
    report.findings.push_back(Counted(field.valuesLeft, "value") + (field.valuesLeft == 1 ? " follows" : " follow") +
                              " the last of the " + std::to_string(pointCount) + " points and " +
                              (field.valuesLeft == 1 ? "is" : "are") + " never read.");
  else if (field.unreadableAfterValues)
    report.findings.push_back("Text that is no number follows the last of the " + std::to_string(pointCount) +
                              " values; a run never reads it.");
}

static void analyseLevels(const RunFacts& facts, const InputTexts& texts, Report& report) {
  std::vector<WrittenName> written = WrittenLevelNames(texts.levelList);
  const std::vector<LevelFacts>& levels = facts.levels;
  if (facts.levelList.errorNumber == 0 && levels.empty())
    report.findings.push_back("Velmoran.txt lists no levels: a run writes no mesh file.");
  // Every name is looked up once in a table of the names before it, so a list of the most levels
  // a run takes costs no more than that many lookups.
  std::unordered_map<std::string, size_t> firstLevelOf;
  // Keys of the inputs are worked out once before the loop. An empty field name is left out, as it
  // reaches no file.
  std::vector<std::pair<std::string, std::string>> inputKeys;
  for (const std::string& input : {std::string("matcon.dat"), std::string("Velmoran.txt"), texts.fieldPath}) {
    bool regular = true;
    if (!input.empty()) inputKeys.emplace_back(input, fileKey(input, regular));
  }
  for (size_t index = 0; index < levels.size(); ++index) {
    const LevelFacts& level = levels[index];
    std::string label = "Level " + std::to_string(index + 1) + " (" + number(level.value) + ", " + level.name + ")";
    std::string line = "  " + std::to_string(index + 1) + ": " + number(level.value) + " -> " + level.name;
    // A negative count means that none was made for this level, so its line ends at the name.
    if (level.vertexCount >= 0) {
      line += ": " + (level.vertexCount == 1 ? std::string("1 vertex") : std::to_string(level.vertexCount) + " vertices") +
              ", " + Counted(level.vertexCount / 3, "triangle") + ", " + byteSize(MeshFileBytes(level.vertexCount));
      if (level.vertexCount == 0) {
        const FieldFacts& field = facts.field;
        // The lowest value counts as outside and the highest as inside: with values from 0 to 1,
        // level 0 lies outside, while level 1 with no vertices gets the other reason.
        std::string where = level.value <= field.valueLow || level.value > field.valueHigh
                                ? "it lies outside the values, which run from " + number(field.valueLow) +
                                      " to " + number(field.valueHigh)
                                : "no cell has corners on both sides of it";
        report.findings.push_back(label + " has no surface: " + where + ". Its mesh file is written empty.");
      }
      // The mesh tools take the numbers from the order of the records, so large meshes lose
      // nothing there; a reader of the numbers would.
      if (level.vertexCount >= kVertexNumberLimit)
        report.notes.push_back(label + " gets " + std::to_string(level.vertexCount) +
                               " vertices: vertex and triangle numbers from 1000000 on show as ****** in its"
                               " mesh file. isomesh-export and isomesh-view never read them (the order of the"
                               " records gives them); a reader that does cannot use the file.");
    }
    report.lines.push_back(line);
    if (index < written.size()) {
      const WrittenName& name = written[index];
      // Repeats what the run does to a name, cutting it to kNameLength and dropping blanks at the
      // end, so that it can be compared with the name the run kept.
      std::string kept = name.text.substr(0, kNameLength);
      while (!kept.empty() && kept.back() == ' ') kept.pop_back();
      // If the two readings disagree, this entry may not belong to this level, so nothing is said
      // about how the name was written.
      if (kept == level.name) {
        if (!name.quoted && name.untilBlank != name.text)
          report.findings.push_back(label + ": the name " + name.untilBlank + " is read as " + name.text +
                                    ", since a slash ends an unquoted name: write it in apostrophes, '" +
                                    name.untilBlank + "'.");
        else if (name.text.size() > kNameLength)
          report.findings.push_back(label + ": the name " + name.text + " has " + std::to_string(name.text.size()) +
                                    " characters; a run keeps the first " + std::to_string(kNameLength) +
                                    " and writes " + level.name + ".");
      }
    }
    bool regular = true;
    std::string key = fileKey(level.name, regular);
    // emplace leaves an existing entry as it is, so a third level with the same file is reported
    // against the first one, not the second.
    auto [first, added] = firstLevelOf.emplace(key, index);
    if (!added)
      report.findings.push_back(label + " names the mesh file of level " + std::to_string(first->second + 1) +
                                ": a run stops there with error 160.");
    for (const auto& [input, inputKey] : inputKeys) {
      if (inputKey == key) {
        report.findings.push_back(label + " names the input " + input +
                                  ": a run refuses to replace it and stops with error 160.");
        break;
      }
    }
    // Tested before the regular-file check because a stream is often no regular file either, and
    // the level would then get two findings for one cause.
    if (namesStandardStream(level.name))
      report.findings.push_back(label + " names a standard stream of the run, " + level.name +
                                ": a run never writes a mesh file there and stops with error 160 when the stream"
                                " is a file, 137 otherwise.");
    else if (!regular)
      report.findings.push_back(label + " names " + level.name + ", which is not a regular file (a folder, a device"
                                " or a pipe): a run refuses to replace it and stops with error 137.");
    std::string folder = folderOf(level.name);
    std::error_code code;
    // The error code keeps a failed lookup from throwing; such a folder counts as missing.
    if (!folder.empty() && !std::filesystem::is_directory(folder, code))
      report.findings.push_back(label + ": there is no folder " + folder + " for its mesh file; a run stops with error 137.");
  }
}

static void addReading(const char* what, const InputReading& reading, Report& report) {
  if (reading.errorNumber == 0) return;
  // The diagnostic ends with its own CR LF. Those are taken off below, since Printable would
  // otherwise show them as \x0d\x0a at the end of the finding.
  std::string text = std::string(what) + ": a run stops here with error " + std::to_string(reading.shownNumber) +
                     ": " + reading.diagnostic;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  report.findings.push_back(text);
}

void AnalyseRun(const RunFacts& facts, const InputTexts& texts, Report& report) {
  std::string typed = facts.typedName;
  if (!facts.promptName.empty() && facts.promptName != typed) {
    // The cut by length is tried first, as a shortened name also differs from the one typed and
    // would otherwise be blamed on a separator. A name typed in quotes differs rightly and gives
    // no finding.
    if (typed.size() > kNameLength && typed.compare(0, facts.promptName.size(), facts.promptName) == 0)
      report.findings.push_back("At the prompt a run keeps the first " + std::to_string(kNameLength) + " characters of " +
                                typed + " and opens " + facts.promptName + ": give the field file a name of at most " +
                                std::to_string(kNameLength) + " characters.");
    else if (typed.front() != '\'' && typed.front() != '"')
      report.findings.push_back("Typed at the prompt, " + typed + " is read as " + facts.promptName +
                                " (a slash, blank or comma ends an unquoted name): type it in apostrophes, '" +
                                typed + "'.");
  }
  addReading("matcon.dat", facts.caseTable, report);
  // Adds to the finding that the line above has just made, so it must directly follow that call.
  // It relies on this number being set only along with an error; otherwise back() could reach
  // another finding, or none.
  if (facts.caseTable.shownNumber == kShownFileNotFound)
    report.findings.back() += " Copy the shipped case table (data/matcon.dat; installed in share/isomesh) here.";
  addReading("Velmoran.txt", facts.levelList, report);
  addReading(texts.fieldPath.c_str(), facts.fieldFile, report);

  // Pointers rather than copies, as the two tables may be up to 64 MiB long; they stay valid
  // because texts outlives the loop.
  const struct { const char* name; bool present; const std::string* bytes; } inputs[] = {
      {"matcon.dat", texts.caseTablePresent, &texts.caseTable},
      {"Velmoran.txt", texts.levelListPresent, &texts.levelList},
      {texts.fieldPath.c_str(), texts.fieldPresent, &texts.field}};
  for (const auto& input : inputs) {
    if (!input.present) continue;
    // Counts in the bytes handed over. The main program reads no more than the first 1 MiB of the
    // field file, so for a longer one this is the count for its start.
    long long bare = BareLineFeeds(*input.bytes);
    if (bare > 0)
      report.findings.push_back(std::string(input.name) + " has " + Counted(bare, "line end") +
                                " without CR: a run needs CR LF. Convert it with: unix2dos " +
                                input.name + " (Debian package dos2unix).");
  }

  report.lines.push_back(std::string("Field file ") + texts.fieldPath + ":");
  analyseField(facts, texts, report);
  // A list that failed to read may be incomplete, so its levels are not judged; the error was
  // already reported above.
  if (facts.levelList.errorNumber == 0) {
    report.lines.push_back("Levels (Velmoran.txt):");
    analyseLevels(facts, texts, report);
  }
}

}  // namespace checker

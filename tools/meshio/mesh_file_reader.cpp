// Mesh file parsing: fixed-width records walked by their known lengths, coordinates taken as
// integers of hundredths so that equal texts give equal values.
#include "meshio/mesh_file_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace meshio {

namespace {

constexpr char kHeaderRecord[] = "MESH    dimension = 3 ElemType Triangular Nnode = 3\r\n";
constexpr char kCoordinatesRecord[] = "Coordinates\r\n";
constexpr char kEndCoordinatesRecord[] = "end coordinates\r\n";
constexpr char kElementsOpening[] = "\r\nElements\r\n";
constexpr char kEndElementsRecord[] = "end elements\r\n";
constexpr size_t kVertexRecordBytes = 41;     // 39 columns and CR LF
constexpr size_t kTriangleRecordBytes = 30;   // 28 columns and CR LF
constexpr int kFixedFieldWidth = 10;

// A record of a known text at offset, with its CR LF.
bool recordAt(const char* bytes, size_t byteCount, size_t offset, const char* text, size_t length) {
  return byteCount - offset >= length && std::memcmp(bytes + offset, text, length) == 0;
}

}  // namespace

// A 10.2 field: blanks, an optional '-', digits, the point in the eighth column, two digits.
// Asterisks (a value that did not fit, an infinity or not a number) are refused.
static bool parseFixedField(const char* field, int32_t& hundredths) {
  int column = 0;
  while (column < kFixedFieldWidth && field[column] == ' ') ++column;
  bool negative = column < kFixedFieldWidth && field[column] == '-';
  if (negative) ++column;
  int64_t magnitude = 0;
  for (; column < kFixedFieldWidth - 3; ++column) {
    unsigned digit = unsigned(field[column]) - '0';
    if (digit > 9) return false;
    magnitude = magnitude * 10 + digit;
  }
  unsigned tenths = unsigned(field[8]) - '0';
  unsigned units = unsigned(field[9]) - '0';
  if (column != kFixedFieldWidth - 3 || field[7] != '.' || tenths > 9 || units > 9) return false;
  magnitude = magnitude * 100 + tenths * 10 + units;
  hundredths = int32_t(negative ? -magnitude : magnitude);
  return true;
}

static std::string lineText(int64_t lineNumber) { return "line " + std::to_string(lineNumber); }

int ParseMeshFile(const char* bytes, size_t byteCount, TriangleSoup& soup, std::string& failure) {
  soup = TriangleSoup{};
  if (!recordAt(bytes, byteCount, 0, kHeaderRecord, sizeof kHeaderRecord - 1) ||
      !recordAt(bytes, byteCount, sizeof kHeaderRecord - 1, kCoordinatesRecord,
                sizeof kCoordinatesRecord - 1)) {
    failure = "not a mesh file (the first two lines are not the mesh header and \"Coordinates\","
              " each ending in CR LF)";
    return 1;
  }
  size_t offset = sizeof kHeaderRecord - 1 + sizeof kCoordinatesRecord - 1;
  // Vertex records take 41 bytes each, so the record count bounds the storage before any parse.
  size_t recordBound = (byteCount - offset) / kVertexRecordBytes;
  soup.hundredths.reserve(recordBound * 3);
  int64_t vertexCount = 0;
  for (;;) {
    if (recordAt(bytes, byteCount, offset, kEndCoordinatesRecord, sizeof kEndCoordinatesRecord - 1))
      break;
    int64_t lineNumber = vertexCount + 3;
    if (byteCount - offset < kVertexRecordBytes) {
      failure = "unfinished: no \"end coordinates\" after " + std::to_string(vertexCount) +
                " vertices (the run that wrote it did not complete; run the conversion again)";
      return 1;
    }
    // Triangles index their corners in 32 bits, in the mesh library as here.
    if (vertexCount == int64_t(UINT32_MAX)) {
      failure = "more than 4294967294 vertices, more than a mesh can index";
      return 1;
    }
    const char* record = bytes + offset;
    if (record[39] != '\r' || record[40] != '\n' || record[6] != ' ' || record[17] != ' ' ||
        record[28] != ' ') {
      failure = lineText(lineNumber) + ": not a vertex record of 39 columns";
      return 1;
    }
    int32_t x, y, z;
    if (!parseFixedField(record + 7, x) || !parseFixedField(record + 18, y) ||
        !parseFixedField(record + 29, z)) {
      failure = lineText(lineNumber) +
                ": a coordinate is not a number with two decimals (asterisks: it did not fit)";
      return 1;
    }
    soup.hundredths.push_back(x);
    soup.hundredths.push_back(y);
    soup.hundredths.push_back(z);
    ++vertexCount;
    offset += kVertexRecordBytes;
  }
  offset += sizeof kEndCoordinatesRecord - 1;
  int64_t triangleCount = vertexCount / 3;
  bool complete = recordAt(bytes, byteCount, offset, kElementsOpening, sizeof kElementsOpening - 1);
  offset += sizeof kElementsOpening - 1;
  // The triangle records are implied by the vertex count; only their framing is checked.
  complete = complete && uint64_t(byteCount - offset) / kTriangleRecordBytes >= uint64_t(triangleCount);
  for (int64_t t = 0; complete && t < triangleCount; ++t, offset += kTriangleRecordBytes)
    complete = bytes[offset + 28] == '\r' && bytes[offset + 29] == '\n';
  if (!complete || !recordAt(bytes, byteCount, offset, kEndElementsRecord,
                             sizeof kEndElementsRecord - 1)) {
    failure = "unfinished: the elements section of " + std::to_string(triangleCount) +
              " triangles is missing or cut short (run the conversion again)";
    return 1;
  }
  soup.vertexCount = vertexCount;
  soup.triangleCount = triangleCount;
  return 0;
}

int ReadMeshFile(const std::string& path, TriangleSoup& soup, std::string& failure) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    failure = path + ": cannot be opened: " + std::strerror(errno);
    return 1;
  }
  std::setvbuf(file, nullptr, _IONBF, 0);
  off_t byteCount = -1;
  if (fseeko(file, 0, SEEK_END) == 0) byteCount = ftello(file);
  if (byteCount < 0 || fseeko(file, 0, SEEK_SET) != 0) {
    failure = path + ": cannot be read (not a regular file?)";
    std::fclose(file);
    return 1;
  }
  char* bytes = new (std::nothrow) char[size_t(byteCount) + 1];
  if (bytes == nullptr) {
    failure = path + ": not enough memory to read " + std::to_string(byteCount) + " bytes";
    std::fclose(file);
    return 1;
  }
  size_t readCount = std::fread(bytes, 1, size_t(byteCount), file);
  std::fclose(file);
  int status = 1;
  if (readCount != size_t(byteCount))
    failure = path + ": cannot be read";
  else if ((status = ParseMeshFile(bytes, readCount, soup, failure)) != 0)
    failure = path + ": " + failure;
  delete[] bytes;
  return status;
}

}  // namespace meshio

// isomesh-field: writes an analytic field file of N x N x N (or NX x NY x NZ) points and its
// level list "Velmoran.txt" beside it, for examples and benchmarks.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "field_generator.h"

namespace {

constexpr char kUsage[] =
    "usage: isomesh-field [--force] KIND N|NXxNYxNZ [LEVELS] [FIELD_FILE]\n"
    "  KIND        sphere (distance from the centre, the box scaled to [-1, 1]), gyroid\n"
    "              (four periods across the box) or noise (uniform in [0, 1) from a hash of\n"
    "              the point index)\n"
    "  N           points per axis, 2 to 1290; half-extents 1.0\n"
    "  NXxNYxNZ    points on each axis, 2 to 1290 each (e.g. 600x64x64); the longest axis\n"
    "              has half-extent 1.0, the others the shorter ones the same spacing gives\n"
    "  LEVELS      iso-levels in Velmoran.txt, 1 to 9999 (default 1): sphere 0.5 or 0.3..0.8,\n"
    "              gyroid 0 or -0.5..0.5, noise 0.5 or 0.25..0.75\n"
    "  FIELD_FILE  default KIND-N.txt (KIND-NXxNYxNZ.txt); Velmoran.txt is written in the same folder\n"
    "  --force     replace an existing Velmoran.txt there\n"
    "  --help      show this text\n";

struct FileEmit {
  std::FILE* file;
  bool operator()(const char* bytes, size_t byteCount) const {
    return std::fwrite(bytes, 1, byteCount, file) == byteCount;
  }
};

}  // namespace

static void complain(const std::string& fileName, const char* what) {
  std::string text = "isomesh-field: " + fileName + ": " + what + "\n";
  std::fputs(text.c_str(), stderr);
}

// Writes the whole file through one unbuffered stream in large blocks; false on any failure.
static bool writeFile(const std::string& fileName, const fieldgen::FieldRequest* field,
                      const std::string& text) {
  std::FILE* file = std::fopen(fileName.c_str(), "wb");
  if (file == nullptr) return false;
  std::setvbuf(file, nullptr, _IONBF, 0);
  FileEmit emit{file};
  bool written = field != nullptr ? fieldgen::WriteFieldFile(*field, fieldgen::kDefaultBlockBytes, emit)
                                  : emit(text.data(), text.size());
  return std::fclose(file) == 0 && written;
}

int main(int argc, char** argv) {
  std::vector<const char*> arguments;
  bool force = false;
  for (int index = 1; index < argc; ++index) {
    // Asked for, the usage is the answer: on standard output, with status 0.
    if (std::strcmp(argv[index], "--help") == 0 || std::strcmp(argv[index], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[index], "--force") == 0) force = true;
    else arguments.push_back(argv[index]);
  }
  fieldgen::FieldRequest request;
  if (!fieldgen::ParseArguments(int(arguments.size()), arguments.data(), request)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string::size_type slash = request.fieldFileName.rfind('/');
  std::string levelFileName =
      (slash == std::string::npos ? std::string() : request.fieldFileName.substr(0, slash + 1)) +
      "Velmoran.txt";
  // A level list in the folder is often the user's own: it is kept unless replacing it is asked.
  std::error_code error;
  if (!force && std::filesystem::exists(levelFileName, error)) {
    complain(levelFileName, "exists already; --force replaces it");
    return 1;
  }
  if (!writeFile(request.fieldFileName, &request, {})) {
    complain(request.fieldFileName, "cannot be written");
    return 1;
  }
  if (!writeFile(levelFileName, nullptr,
                 fieldgen::LevelListText(request.shape, request.levelCount))) {
    complain(levelFileName, "cannot be written");
    return 1;
  }
  return 0;
}

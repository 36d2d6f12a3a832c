// isomesh-import: an array file (NumPy, raw, NIfTI, HDF5) to a field file that a run reads
// exactly as intended, its sidecar with the real grid and, when asked, the level list.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "array_sources.h"
#include "field_writer.h"
#include "program_reading.h"

namespace {

constexpr int kUsageStatus = 2;
constexpr size_t kPromptNameCharacters = 15;

struct Options {
  std::string arrayPath;
  std::string fieldPath;
  std::vector<double> spacing;
  std::vector<double> origin;
  std::vector<std::string> levels;
  bool force = false;
  bool realUnits = false;
  std::string format;
  std::string dataset;
  std::vector<int64_t> shape;
  std::string type = "float32";
  std::string byteOrder = "little";
  std::string order = "row-major";
  int64_t headerBytes = 0;
  std::string axes = "i,j,k";
};

// The outputs, each written under a temporary name and renamed into place when complete.
struct Output {
  std::string path;
  std::string text;   // empty for the field file, which is streamed
};

}  // namespace

static void warn(const std::string& text) { std::fprintf(stderr, "isomesh-import: warning: %s\n", text.c_str()); }

static int fail(const std::string& text) {
  std::fprintf(stderr, "isomesh-import: %s\n", text.c_str());
  return 1;
}

static std::string folderOf(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

static std::string baseName(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

static bool endsWith(const std::string& text, const char* suffix) {
  size_t length = std::strlen(suffix);
  if (text.size() < length) return false;
  return std::equal(text.end() - long(length), text.end(), suffix, suffix + length,
                    [](char a, char b) { return std::tolower((unsigned char)a) == b; });
}

static bool exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

// The format named by --format, or by the array file's name.
static std::string chooseFormat(const Options& options) {
  if (!options.format.empty()) return options.format;
  const std::string& name = options.arrayPath;
  if (endsWith(name, ".npy")) return "npy";
  if (endsWith(name, ".nii") || endsWith(name, ".nii.gz") || endsWith(name, ".hdr")) return "nifti";
  if (endsWith(name, ".h5") || endsWith(name, ".hdf5") || endsWith(name, ".hdf") || endsWith(name, ".he5"))
    return "hdf5";
  if (!options.shape.empty()) return "raw";
  return "";
}

// "k,j,i" as the array axis of each field axis; false unless it names i, j and k once each.
static bool parseAxes(const std::string& text, int (&axes)[3]) {
  if (text.size() != 5 || text[1] != ',' || text[3] != ',') return false;
  bool seen[3] = {false, false, false};
  for (int axis = 0; axis < 3; ++axis) {
    int array = text[size_t(2 * axis)] - 'i';
    if (array < 0 || array > 2 || seen[array]) return false;
    seen[array] = true;
    axes[axis] = array;
  }
  return true;
}

// "0.5:iso05.msh" as a level; returns "" or what is wrong with it.
static std::string parseLevel(const std::string& text, importer::LevelEntry& level) {
  std::string::size_type colon = text.find(':');
  if (colon == std::string::npos) return "--level " + text + ": give VALUE:NAME";
  std::string value = text.substr(0, colon);
  level.name = text.substr(colon + 1);
  double number = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size() || !std::isfinite(number))
    return "--level " + text + ": '" + value + "' is not a number";
  level.value = float(number);
  if (level.name.empty()) return "--level " + text + ": the mesh file needs a name";
  if (level.name.size() > kPromptNameCharacters)
    return "--level " + text + ": a run keeps only the first 15 characters of a mesh name ('" +
           level.name.substr(0, kPromptNameCharacters) + "'); use a shorter name";
  if (level.name.find_first_of("\r\n\x1a") != std::string::npos)
    return "--level " + text + ": the name holds a line end";
  return "";
}

// The levels, checked for what would make a run stop or write other files than meant.
static std::string checkLevels(const std::vector<importer::LevelEntry>& levels,
                               const std::string& fieldName) {
  for (size_t index = 0; index < levels.size(); ++index) {
    const std::string& name = levels[index].name;
    if (name == "matcon.dat" || name == "Velmoran.txt" || name == fieldName)
      return "--level " + name + ": a mesh file may not replace one of the run's inputs";
    for (size_t earlier = 0; earlier < index; ++earlier)
      if (levels[earlier].name == name) return "--level " + name + ": two levels name the same mesh file";
  }
  return "";
}

static std::string sanitizedComment(const std::string& text) {
  std::string comment = text;
  for (char& c : comment)
    if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
  return comment;
}

// Creates a file of mode 0666 less the umask beside path, for the text to be written into.
static int createTemporary(const std::string& path, std::string& temporaryPath) {
  std::string pattern = folderOf(path) + "/." + baseName(path) + ".partial-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int descriptor = ::mkstemp(name.data());
  if (descriptor < 0) return -1;
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(descriptor, 0666 & ~mask);
  temporaryPath = name.data();
  return descriptor;
}

// Puts the finished file in place; without force an existing file there is never replaced.
static std::string commit(const std::string& temporaryPath, const std::string& path, bool force) {
  int result = force ? ::rename(temporaryPath.c_str(), path.c_str())
                     : ::renameat2(AT_FDCWD, temporaryPath.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (result == 0) return "";
  std::string reason = errno == EEXIST ? "exists already (--force replaces it)" : std::strerror(errno);
  ::unlink(temporaryPath.c_str());
  return path + ": " + reason;
}

static std::string writeText(const std::string& path, const std::string& text, bool force) {
  std::string temporaryPath;
  int descriptor = createTemporary(path, temporaryPath);
  if (descriptor < 0) return path + ": cannot be created: " + std::strerror(errno);
  bool written = ::write(descriptor, text.data(), text.size()) == ssize_t(text.size());
  if (::close(descriptor) != 0 || !written) {
    ::unlink(temporaryPath.c_str());
    return path + ": cannot be written";
  }
  return commit(temporaryPath, path, force);
}

static void describeOptions(CLI::App& app, Options& options) {
  app.add_option("ARRAY", options.arrayPath, "the array file: .npy, .nii, .nii.gz, .h5/.hdf5, or raw with --shape")
      ->required();
  app.add_option("FIELD_FILE", options.fieldPath, "the field file to write")->required();
  app.add_option("--spacing", options.spacing, "SX,SY,SZ: real spacing along the field file's three axes")
      ->delimiter(',')->expected(3);
  app.add_option("--origin", options.origin, "OX,OY,OZ: real position of the field file's first point")
      ->delimiter(',')->expected(3);
  app.add_option("--level", options.levels,
                 "VALUE:NAME: a level and its mesh file, repeatable; writes Velmoran.txt beside the field file")
      ->take_all();
  app.add_flag("--force", options.force, "replace the field file, its sidecar and Velmoran.txt if they exist");
  app.add_flag("--real", options.realUnits,
               "write real coordinates (the spacing must be the same on every axis) instead of index units");
  app.add_option("--format", options.format, "the array format, when its name does not tell")
      ->check(CLI::IsMember({"npy", "raw", "nifti", "hdf5"}));
  app.add_option("--axes", options.axes,
                 "the array axes that become the field file's first, second and third axis (default i,j,k)");
  app.add_option("--dataset", options.dataset, "HDF5: the path of the dataset");
  app.add_option("--shape", options.shape, "raw: NX,NY,NZ, the counts of the array's three axes")
      ->delimiter(',')->expected(3);
  app.add_option("--type", options.type, "raw: the element type")
      ->check(CLI::IsMember({"int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64",
                             "float32", "float64"}));
  app.add_option("--byte-order", options.byteOrder, "raw: little or big")
      ->check(CLI::IsMember({"little", "big"}));
  app.add_option("--order", options.order, "raw: row-major (first axis slowest) or column-major")
      ->check(CLI::IsMember({"row-major", "column-major"}));
  app.add_option("--header-bytes", options.headerBytes, "raw: bytes before the first element")
      ->check(CLI::NonNegativeNumber);
}

static std::string loadArray(const Options& options, const std::string& format, importer::SourceArray& array) {
  if (format == "npy") return importer::LoadNpy(options.arrayPath, array);
  if (format == "nifti") return importer::LoadNifti(options.arrayPath, array);
  if (format == "hdf5") return importer::LoadHdf5(options.arrayPath, options.dataset, array);
  importer::RawLayout layout;
  for (int axis = 0; axis < 3; ++axis) layout.shape[axis] = options.shape[size_t(axis)];
  importer::ParseElementType(options.type, layout.type);
  layout.byteOrder = options.byteOrder == "big" ? importer::ByteOrder::Big : importer::ByteOrder::Little;
  layout.order = options.order == "column-major" ? importer::StorageOrder::ColumnMajor
                                                  : importer::StorageOrder::RowMajor;
  layout.headerBytes = options.headerBytes;
  return importer::LoadRaw(options.arrayPath, layout, array);
}

// The sidecar: the real grid and the axis order of the field file, for the exporter.
static std::string sidecarText(const importer::FieldHeader& header, const importer::FieldPlan& plan,
                               const double (&spacing)[3], const double (&origin)[3]) {
  nlohmann::ordered_json sidecar;
  sidecar["origin"] = {origin[0], origin[1], origin[2]};
  sidecar["spacing"] = {spacing[0], spacing[1], spacing[2]};
  sidecar["shape"] = {header.points[0], header.points[1], header.points[2]};
  nlohmann::ordered_json axes = nlohmann::ordered_json::array();
  for (int axis : plan.axes) axes.push_back(std::string(1, char('i' + axis)));
  sidecar["axes"] = axes;
  sidecar["units"] = plan.realUnits ? "real" : "index";
  return sidecar.dump(2) + "\n";
}

int main(int argc, char** argv) {
  CLI::App app{"Writes an array file as a field file that isomesh reads exactly as intended: one value per\n"
               "point, first axis slowest, CR LF line ends, the header giving exactly the array's points."};
  app.name("isomesh-import");
  Options options;
  describeOptions(app, options);
  // The argument library reports a usage error by throwing; it is caught here, at its edge.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : kUsageStatus;
  }

  std::string format = chooseFormat(options);
  if (format.empty()) {
    std::fprintf(stderr, "isomesh-import: %s: name the format with --format, or give --shape for a raw file\n",
                 options.arrayPath.c_str());
    return kUsageStatus;
  }
  if (format == "raw" && options.shape.size() != 3) {
    std::fputs("isomesh-import: a raw file needs --shape NX,NY,NZ (and --type, --byte-order)\n", stderr);
    return kUsageStatus;
  }
  importer::FieldPlan plan;
  if (!parseAxes(options.axes, plan.axes)) {
    std::fprintf(stderr, "isomesh-import: --axes %s: give i, j and k once each, as in k,j,i\n", options.axes.c_str());
    return kUsageStatus;
  }
  std::vector<importer::LevelEntry> levels;
  for (const std::string& text : options.levels) {
    importer::LevelEntry level;
    if (std::string failure = parseLevel(text, level); !failure.empty()) {
      std::fprintf(stderr, "isomesh-import: %s\n", failure.c_str());
      return kUsageStatus;
    }
    levels.push_back(level);
  }
  const std::string fieldName = baseName(options.fieldPath);
  if (std::string failure = checkLevels(levels, fieldName); !failure.empty()) {
    std::fprintf(stderr, "isomesh-import: %s\n", failure.c_str());
    return kUsageStatus;
  }
  if (options.realUnits && options.spacing.size() == 3 &&
      !(options.spacing[0] == options.spacing[1] && options.spacing[1] == options.spacing[2])) {
    std::fputs("isomesh-import: --real needs the same spacing on every axis; leave it out to write index units\n", stderr);
    return kUsageStatus;
  }

  const std::string folder = folderOf(options.fieldPath);
  const std::string sidecarPath = options.fieldPath + ".json";
  const std::string levelListPath = folder == "." ? "Velmoran.txt" : folder + "/Velmoran.txt";
  if (!options.force) {
    const std::string* outputs[] = {&options.fieldPath, &sidecarPath, levels.empty() ? nullptr : &levelListPath};
    for (const std::string* path : outputs) {
      if (path != nullptr && exists(*path)) return fail(*path + ": exists already (--force replaces it)");
    }
  }

  importer::SourceArray array;
  if (std::string failure = loadArray(options, format, array); !failure.empty())
    return fail(options.arrayPath + ": " + failure);
  for (const std::string& warning : array.warnings) warn(warning);
  const float* values = array.values.get();
  int64_t notANumber = std::count_if(values, values + array.valueCount, [](float v) { return std::isnan(v); });
  if (notANumber > 0)
    return fail(options.arrayPath + ": " + std::to_string(notANumber) +
                " values are not a number (NaN), which a field file cannot hold; replace them first");

  // The real grid along each field axis: given, carried by the format, or the voxel indices.
  double spacing[3], origin[3];
  for (int axis = 0; axis < 3; ++axis) {
    spacing[axis] = array.spacing[plan.axes[axis]];
    origin[axis] = array.origin[plan.axes[axis]];
    if (options.spacing.size() == 3) spacing[axis] = options.spacing[size_t(axis)];
    if (options.origin.size() == 3) origin[axis] = options.origin[size_t(axis)];
  }
  if (options.realUnits) {
    if (!(spacing[0] == spacing[1] && spacing[1] == spacing[2]))
      return fail("--real needs the same spacing on every axis; the file gives " + std::to_string(spacing[0]) +
                  ", " + std::to_string(spacing[1]) + ", " + std::to_string(spacing[2]));
    if (!(spacing[0] > 0)) return fail("--real needs a positive spacing");
    plan.realUnits = true;
    plan.spacing = float(spacing[0]);
    if (plan.spacing < 0.1f)
      warn("two decimals resolve 0.01 in the mesh coordinates, less than a tenth of the spacing " +
           std::to_string(plan.spacing) + ": vertices snap to a coarse lattice (index units resolve a hundredth of a voxel)");
  }
  plan.comment = sanitizedComment("isomesh-import: " + baseName(options.arrayPath) + ", " + array.description +
                                  ", field axes " + options.axes + (plan.realUnits ? ", real units" : ", index units"));

  importer::FieldHeader header;
  if (std::string failure = importer::PlanHeader(array, plan, header); !failure.empty()) return fail(failure);
  if (plan.realUnits) {
    for (float e : header.halfExtents)
      if (e >= 999999.995f) warn("the coordinates reach beyond 999999.99 and show as asterisks in the mesh files");
  }
  std::string levelListText;
  if (!levels.empty()) {
    if (std::string failure = importer::LevelListText(levels, levelListText); !failure.empty())
      return fail(failure);
  }

  std::string temporaryPath;
  int descriptor = createTemporary(options.fieldPath, temporaryPath);
  if (descriptor < 0) return fail(options.fieldPath + ": cannot be created: " + std::strerror(errno));
  int workers = int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  importer::WriteSummary summary;
  std::string failure = importer::WriteFieldValues(array, plan, header, workers, descriptor, summary);
  if (::close(descriptor) != 0 && failure.empty()) failure = std::string("cannot be written: ") + std::strerror(errno);
  if (!failure.empty()) {
    ::unlink(temporaryPath.c_str());
    return fail(options.fieldPath + ": " + failure);
  }
  if (std::string failure = commit(temporaryPath, options.fieldPath, options.force); !failure.empty())
    return fail(failure);
  if (std::string failure = writeText(sidecarPath, sidecarText(header, plan, spacing, origin), options.force);
      !failure.empty())
    return fail(failure);
  if (!levels.empty()) {
    if (std::string failure = writeText(levelListPath, levelListText, options.force); !failure.empty())
      return fail(failure);
  }

  std::printf("%s: %lld x %lld x %lld points (%lld values, %lld bytes), %s\n", options.fieldPath.c_str(),
              (long long)header.points[0], (long long)header.points[1], (long long)header.points[2],
              (long long)summary.valueCount, (long long)summary.byteCount,
              plan.realUnits ? "real units" : "index units");
  std::printf("%s: the real grid and the axis order\n", sidecarPath.c_str());
  if (!levels.empty()) std::printf("%s: %zu levels\n", levelListPath.c_str(), levels.size());
  if (fieldName.size() > kPromptNameCharacters)
    warn("a run keeps only the first 15 characters of the name typed at the prompt ('" +
         fieldName.substr(0, kPromptNameCharacters) + "'): give the field file a shorter name");
  else if (fieldName.find_first_of(" ,/\t") != std::string::npos)
    warn("at the prompt type the name in apostrophes: '" + fieldName + "'");
  if (!exists(folder + "/matcon.dat"))
    warn("no matcon.dat in " + folder + ": a run needs the case table there (data/matcon.dat)");
  return 0;
}

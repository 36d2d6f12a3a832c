// isomesh-import: an array file (NumPy, raw, NIfTI, HDF5) to a field file that a run reads
// exactly as intended, its sidecar with the real grid and, when asked, the level list.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "array_sources.h"
#include "element_conversion.h"
#include "field_writer.h"
#include "input_file.h"
#include "output_files.h"
#include "textio/field_records.h"
#include "textio/free_form_reader.h"

namespace {

namespace fs = std::filesystem;

// Wrong command lines end with 2 and refusals after that with 1, so a calling script can tell a
// mistyped option from an array that could not be imported.
constexpr int kUsageStatus = 2;
// Shared by two checks with different outcomes: a longer mesh name is refused in parseLevel, while
// a longer field file name just draws a warning once the files are written.
constexpr size_t kPromptNameCharacters = size_t(kNameCharacters);

// The initial values double as "not given": an empty string or vector, or a volume of -1, means
// the option was absent. chooseFormat, checkOptions and the spacing fallback in importArray test
// for exactly these values, so a new default here changes what those tests conclude.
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
  // The option's validator turns away a leading minus sign, so -1 cannot come from the command
  // line. The HDF5 loader relies on it to ask for a choice when a dataset has four axes.
  int64_t volume = -1;
  std::vector<int64_t> shape;
  std::string type = "float32";
  // Has no default on purpose of the check in checkOptions: a raw file with elements wider than
  // one byte is refused while this is empty.
  std::string byteOrder;
  std::string order = "row-major";
  int64_t headerBytes = 0;
  std::string axes = "i,j,k";
};

// The files a run reads beside its field file, which no output and no mesh may replace.
const char* const kRunInputNames[] = {"matcon.dat", "Velmoran.txt", "isomesh.msg"};

}  // namespace

static void warn(const std::string& text) { std::fprintf(stderr, "isomesh-import: warning: %s\n", text.c_str()); }

// Returns the status so that a caller can print and leave in one statement, return fail(...).
static int fail(const std::string& text) {
  std::fprintf(stderr, "isomesh-import: %s\n", text.c_str());
  return 1;
}

static int usage(const std::string& text) {
  std::fprintf(stderr, "isomesh-import: %s\n", text.c_str());
  return kUsageStatus;
}

// "1 level", "3 levels".
static std::string counted(long long count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// A bare name such as "a.fld" has no parent path and gives ".", the value inFolder recognises;
// "out/a.fld" gives "out".
static std::string folderOf(const std::string& path) {
  fs::path folder = fs::path(path).parent_path();
  return folder.empty() ? "." : folder.string();
}

static std::string baseName(const std::string& path) { return fs::path(path).filename().string(); }

// Leaves the name bare for the current folder, so messages show "Velmoran.txt" and not
// "./Velmoran.txt".
static std::string inFolder(const std::string& folder, const std::string& name) {
  return folder == "." ? name : (fs::path(folder) / name).string();
}

static bool sameNameIgnoringCase(const std::string& left, const std::string& right) {
  // The sizes must be compared first: std::equal reads as many characters from the right string as
  // the left one has. The casts matter too, because tolower is undefined for negative char values.
  return left.size() == right.size() &&
         std::equal(left.begin(), left.end(), right.begin(),
                    [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); });
}

static bool endsWith(const std::string& text, const char* suffix) {
  size_t length = std::strlen(suffix);
  // The length test guards the subtraction, which would wrap round for a text shorter than the
  // suffix. Case is ignored, so "SCAN.NII.GZ" ends with ".nii.gz".
  return text.size() >= length && sameNameIgnoringCase(text.substr(text.size() - length), suffix);
}

// The format named by --format, or by the array file's name.
static std::string chooseFormat(const Options& options) {
  // An explicit --format wins over the file's name, which lets a file with a misleading extension
  // be read.
  if (!options.format.empty()) return options.format;
  const std::string& name = options.arrayPath;
  if (endsWith(name, ".npy")) return "npy";
  if (endsWith(name, ".nii") || endsWith(name, ".nii.gz") || endsWith(name, ".hdr")) return "nifti";
  if (endsWith(name, ".h5") || endsWith(name, ".hdf5") || endsWith(name, ".hdf") || endsWith(name, ".he5"))
    return "hdf5";
  // --shape implies raw only after the known extensions have been tried. "a.npy" with --shape is
  // therefore still npy, and importArray then refuses the raw option instead of ignoring it. An
  // empty result leaves the wording of the usage error to the caller.
  if (!options.shape.empty()) return "raw";
  return "";
}

// "k,j,i" as the array axis of each field axis; false unless it names i, j and k once each.
static bool parseAxes(const std::string& text, int (&axes)[3]) {
  // Five characters with commas at 1 and 3 leave the letters at 0, 2 and 4, which is why the loop
  // reads position 2 * axis.
  if (text.size() != 5 || text[1] != ',' || text[3] != ',') return false;
  bool seen[3] = {false, false, false};
  for (int axis = 0; axis < 3; ++axis) {
    // The letter becomes its distance from 'i', so "k,j,i" fills axes with 2, 1, 0. The range is
    // tested before seen is indexed; three different values within 0 to 2 are necessarily a
    // permutation.
    int array = text[size_t(2 * axis)] - 'i';
    if (array < 0 || array > 2 || seen[array]) return false;
    seen[array] = true;
    axes[axis] = array;
  }
  return true;
}

// "0.5:iso05.msh" as a level; returns "" or what is wrong with it.
static std::string parseLevel(const std::string& text, importer::LevelEntry& level) {
  // The first colon separates the two parts, so later ones stay in the name: "0.5:a:b" is the
  // level 0.5 with the name "a:b".
  std::string::size_type colon = text.find(':');
  if (colon == std::string::npos) return "--level " + text + ": give VALUE:NAME";
  std::string value = text.substr(0, colon);
  level.name = text.substr(colon + 1);
  double number = 0;
  // from_chars ignores the locale and stops at the first character that does not fit, so end must
  // reach the end of the text or "0.5x" would pass as 0.5. It also accepts "inf" and "nan", hence
  // the finiteness tests; 1e39 is finite as a double but too large for the float that is stored.
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size() || !std::isfinite(number) ||
      !std::isfinite(float(number)))
    return "--level " + text + ": '" + value + "' is not a number a level can take";
  level.value = float(number);
  if (level.name.empty()) return "--level " + text + ": the mesh file needs a name";
  // Refused and not shortened, because the run would cut the name itself and write its mesh under
  // a name the user did not give.
  if (level.name.size() > kPromptNameCharacters)
    return "--level " + text + ": a run keeps only the first " + std::to_string(kPromptNameCharacters) +
           " characters of a mesh name ('" + level.name.substr(0, kPromptNameCharacters) + "'); use a shorter name";
  // Besides the two line-end characters this covers 0x1a, the control character that text files of
  // the DOS tradition use as an end-of-file mark.
  if (level.name.find_first_of("\r\n\x1a") != std::string::npos)
    return "--level " + text + ": the name holds a line end";
  return "";
}

// The levels, checked for what would make a run stop or write over one of its inputs or the
// sidecar. A mesh name is a file name in the run's folder, the field file's.
static std::string checkLevels(const std::vector<importer::LevelEntry>& levels, const std::string& folder,
                               const std::string& fieldPath, const std::string& arrayPath) {
  for (size_t index = 0; index < levels.size(); ++index) {
    const std::string& name = levels[index].name;
    // Normalising removes detours, so "./matcon.dat" and "x/../matcon.dat" both compare as
    // "matcon.dat".
    const std::string normal = fs::path(name).lexically_normal().string();
    const std::string mesh = inFolder(folder, name);
    // The sidecar is no input of a run, but a run that wrote a mesh over it would take the real grid
    // from the exports.
    const std::string sidecarPath = fieldPath + ".json";
    // The comparison by name needs no file on disk, so it also holds for a field file and sidecar
    // that are yet to be written. With the field file "out/a.fld", the level name "./A.FLD"
    // normalises to "A.FLD" and is refused. The array may lie in another folder, where an equal
    // base name means nothing, so it is compared as a path alone.
    bool input = sameNameIgnoringCase(normal, baseName(fieldPath)) || importer::SameFile(mesh, fieldPath) ||
                 sameNameIgnoringCase(normal, baseName(sidecarPath)) || importer::SameFile(mesh, sidecarPath) ||
                 importer::SameFile(mesh, arrayPath);
    for (const char* runInput : kRunInputNames)
      input = input || sameNameIgnoringCase(normal, runInput) || importer::SameFile(mesh, inFolder(folder, runInput));
    if (input) return "--level " + name + ": a mesh file may not replace one of the run's inputs, the sidecar or the array";
    // Looking back at earlier levels tests each pair once, and the message names the later of the
    // two.
    for (size_t earlier = 0; earlier < index; ++earlier)
      if (importer::SameFile(inFolder(folder, levels[earlier].name), mesh))
        return "--level " + name + ": two levels name the same mesh file";
  }
  return "";
}

// File names and HDF5 dataset names may hold line ends, which would split the one-line comment.
// Each control byte becomes one '?', so the length stays the same; bytes from 0x80 up pass
// unchanged, which keeps UTF-8 names readable.
static std::string sanitizedComment(const std::string& text) {
  std::string comment = text;
  for (char& c : comment)
    if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
  return comment;
}

// A count from 0 up; the argument library's own range check would print its bounds as doubles.
static const CLI::Validator wholeNumberOrMore(
    [](const std::string& text) { return text.empty() || text[0] != '-' ? std::string() : "must be 0 or more"; },
    "", "0 or more");

// Binds options to members by reference, so the Options object must outlive the parse that fills
// it. The raw option names are repeated in importArray, where they are looked up with count; a
// renamed option has to change in both places.
static void describeOptions(CLI::App& app, Options& options) {
  app.add_option("ARRAY", options.arrayPath, "the array file: .npy, .nii, .nii.gz, .h5/.hdf5, or raw with --shape")
      ->required();
  app.add_option("FIELD_FILE", options.fieldPath, "the field file to write")->required();
  // The delimiter lets one argument such as 1,1,2.5 supply the three values. After a successful
  // parse the vector is either empty or holds three, the two cases importArray tells apart by
  // size.
  app.add_option("--spacing", options.spacing,
                 "SI,SJ,SK: real spacing along the array's axes i, j, k in the volume's own order "
                 "(whatever --axes says); each step above 0")
      ->delimiter(',')->expected(3);
  app.add_option("--origin", options.origin,
                 "OI,OJ,OK: real position of the array's first element, in the volume's own order (whatever --axes says)")
      ->delimiter(',')->expected(3);
  // Repeated options accumulate as raw text; parseLevel takes them apart after the parse, so a
  // malformed level gets this tool's own message.
  app.add_option("--level", options.levels,
                 "VALUE:NAME: a level and its mesh file, repeatable; writes Velmoran.txt beside the field file")
      ->take_all();
  app.add_flag("--force", options.force,
               "replace the field file, its sidecar and Velmoran.txt if they exist (never an input, a link's "
               "target or anything but a regular file)");
  app.add_flag("--real", options.realUnits,
               "write real coordinates centred on the grid (the spacing must be the same on every axis; not with "
               "--origin) instead of index units");
  app.add_option("--format", options.format, "the array format, when its name does not tell")
      ->check(CLI::IsMember({"npy", "raw", "nifti", "hdf5"}));
  app.add_option("--axes", options.axes,
                 "the array axes that become the field file's first, second and third axis (default i,j,k)");
  app.add_option("--dataset", options.dataset, "HDF5: the path of the dataset (not needed when the file holds one)");
  app.add_option("--volume", options.volume,
                 "a 4-D NIfTI image or HDF5 dataset: the volume to import, from 0 (HDF5: along the first axis)")
      ->check(wholeNumberOrMore);
  app.add_option("--shape", options.shape, "raw: NX,NY,NZ, the counts of the array's three axes")
      ->delimiter(',')->expected(3);
  // checkOptions and loadArray drop the result of ParseElementType because this list has already
  // limited the names. A name added here must be known there as well.
  app.add_option("--type", options.type, "raw: the element type (default float32)")
      ->check(CLI::IsMember({"int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64",
                             "float32", "float64"}));
  app.add_option("--byte-order", options.byteOrder, "raw: little or big; needed for types wider than one byte")
      ->check(CLI::IsMember({"little", "big"}));
  app.add_option("--order", options.order, "raw: row-major (first axis slowest) or column-major")
      ->check(CLI::IsMember({"row-major", "column-major"}));
  app.add_option("--header-bytes", options.headerBytes, "raw: bytes before the first element")
      ->check(wholeNumberOrMore);
}

// Expects options that checkOptions has accepted. The failure text does not begin with the array's
// path; importArray puts it in front.
static std::string loadArray(const Options& options, const std::string& format, importer::SourceArray& array) {
  importer::Selection selection;
  selection.dataset = options.dataset;
  selection.volume = options.volume;
  if (format == "npy") return importer::LoadNpy(options.arrayPath, array);
  if (format == "nifti") return importer::LoadNifti(options.arrayPath, selection, array);
  if (format == "hdf5") return importer::LoadHdf5(options.arrayPath, selection, array);
  // What is left here is raw: chooseFormat and the --format check admit four names, and the other
  // three have returned.
  importer::RawLayout layout;
  // Indexing is within bounds because checkOptions refuses a raw file whose shape does not have
  // three entries.
  for (int axis = 0; axis < 3; ++axis) layout.shape[axis] = options.shape[size_t(axis)];
  (void)importer::ParseElementType(options.type, layout.type);
  // An empty byte order becomes little, but it gets this far just for one-byte elements, where the
  // order makes no difference.
  layout.byteOrder = options.byteOrder == "big" ? importer::ByteOrder::Big : importer::ByteOrder::Little;
  layout.order = options.order == "column-major" ? importer::StorageOrder::ColumnMajor
                                                  : importer::StorageOrder::RowMajor;
  layout.headerBytes = options.headerBytes;
  return importer::LoadRaw(options.arrayPath, layout, array);
}

// The sidecar: the real grid and the axis order of the field file, for the exporter.
static std::string sidecarText(const importer::FieldHeader& header, const importer::FieldPlan& plan,
                               const double (&spacing)[3], const double (&origin)[3]) {
  // The ordered variant keeps the keys in the order they are assigned; the plain json type would
  // sort them by name.
  nlohmann::ordered_json sidecar;
  // These arrays are indexed by field axis, not by the volume's own axis. With --axes k,j,i the
  // first spacing is the one along k, and the "axes" entry records "k" first so that a reader can
  // map it back.
  sidecar["origin"] = {origin[0], origin[1], origin[2]};
  sidecar["spacing"] = {spacing[0], spacing[1], spacing[2]};
  sidecar["shape"] = {header.points[0], header.points[1], header.points[2]};
  nlohmann::ordered_json axes = nlohmann::ordered_json::array();
  for (int axis : plan.axes) axes.push_back(std::string(1, char('i' + axis)));
  sidecar["axes"] = axes;
  sidecar["units"] = plan.realUnits ? "real" : "index";
  return sidecar.dump(2) + "\n";
}

// Nine significant digits distinguish any two floats while short values stay short: 0.5 prints as
// "0.5". Sign, point and exponent still fit easily in 32 characters.
static std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// What the command line asks, checked before any file is read. Returns "" or the reason.
static std::string checkOptions(const Options& options, const std::string& format, importer::FieldPlan& plan) {
  // Must come before loadArray, which indexes the shape without testing it.
  if (format == "raw" && options.shape.size() != 3) return "a raw file needs --shape NX,NY,NZ (and --type, --byte-order)";
  // For other formats the type keeps its default and plays no part, as the test below asks for raw
  // first.
  importer::ElementType type = importer::ElementType::Float32;
  (void)importer::ParseElementType(options.type, type);
  if (format == "raw" && options.byteOrder.empty() && importer::ElementBytes(type) > 1)
    return std::string("a raw file of ") + options.type +
           " needs --byte-order little or big: the file does not say, and the wrong order reads other numbers";
  // Besides checking, this fills plan.axes, which importArray uses to pick spacing and origin and
  // the sidecar uses for its axis list.
  if (!parseAxes(options.axes, plan.axes)) return "--axes " + options.axes + ": give i, j and k once each, as in k,j,i";
  // Written as !(step > 0) so that NaN, for which each comparison is false, is refused along with
  // zero and negative steps.
  for (double step : options.spacing)
    if (!(step > 0) || !std::isfinite(step))
      return "--spacing: every step must be a number above 0 (" + number(step) + " is not)";
  for (double position : options.origin)
    if (!std::isfinite(position)) return "--origin: every position must be a finite number";
  if (options.realUnits && !options.origin.empty())
    return "--real writes a grid centred on 0, which cannot put the first point at --origin: leave out --real "
           "and export with --sidecar to place the surface in real units";
  // This covers a spacing typed by the user. One that comes from the file is unknown until the
  // array is loaded, so importArray repeats the test then. The comparison is exact: 0.1 and
  // 0.1000001 count as different.
  if (options.realUnits && options.spacing.size() == 3 &&
      !(options.spacing[0] == options.spacing[1] && options.spacing[1] == options.spacing[2]))
    return "--real needs the same spacing on every axis; leave it out to write index units";
  // Volume 0 counts as given, so even --volume 0 is refused for npy and raw.
  if (options.volume >= 0 && format != "nifti" && format != "hdf5")
    return "--volume picks a volume of a 4-D NIfTI image or HDF5 dataset; a " + format + " file holds three axes";
  if (!options.dataset.empty() && format != "hdf5") return "--dataset names a dataset of an HDF5 file only";
  return "";
}

// Every output's name, checked before anything is read or written. Returns "" or the reason.
static std::string checkOutputs(const Options& options, const std::vector<std::string>& outputs,
                                const std::string& folder) {
  // Collects the files that no output may replace, to be handed to CheckOutputName together with
  // the force flag.
  std::vector<std::string> inputs = {options.arrayPath};
  // A NIfTI header's voxels are in the image file beside it.
  if (endsWith(options.arrayPath, ".hdr")) {
    // Four is the length of ".hdr": "scan.hdr" adds "scan.img" and "scan.img.gz", since the user
    // names just the header.
    const std::string stem = options.arrayPath.substr(0, options.arrayPath.size() - 4);
    inputs.push_back(stem + ".img");
    inputs.push_back(stem + ".img.gz");
  }
  for (const char* runInput : kRunInputNames) {
    // Fewer than three outputs means no levels were asked for, so an existing Velmoran.txt is an
    // input to protect. With levels it is itself the third output, and listing it here would make
    // the import refuse its own file.
    if (std::string(runInput) != "Velmoran.txt" || outputs.size() < 3) inputs.push_back(inFolder(folder, runInput));
  }
  // Compares names and not files, so the refusal also holds when the folder has no such file yet.
  for (const char* runInput : kRunInputNames)
    if (sameNameIgnoringCase(baseName(options.fieldPath), runInput))
      return options.fieldPath + ": a field file may not take the name of a run's input";
  for (size_t index = 0; index < outputs.size(); ++index) {
    if (std::string failure = importer::CheckOutputName(outputs[index], options.force, inputs); !failure.empty())
      return failure;
    // Two outputs at one place would leave just the later one, so each is compared with those
    // before it.
    for (size_t earlier = 0; earlier < index; ++earlier)
      if (importer::SameFile(outputs[earlier], outputs[index]))
        return outputs[index] + ": two outputs would share this file (" + outputs[earlier] + ")";
  }
  return "";
}

// The refusal of values a field file cannot hold, or "".
static std::string nonFiniteFailure(const importer::SourceArray& array) {
  // Scans the loaded array before any output is begun. The position reported is in the array's own
  // axes, whatever --axes says, so the user can find the value in the source.
  importer::NonFiniteValues found = importer::FindNonFinite(array, importer::WorkerCount());
  if (found.count == 0) return "";
  // NaN has to be tested first: it is not greater than 0, so it would otherwise be reported as
  // -infinity.
  std::string value = std::isnan(found.firstValue) ? "NaN" : found.firstValue > 0 ? "+infinity" : "-infinity";
  return counted(found.count, "value") + (found.count == 1 ? " is" : " are") +
         " not a finite number (NaN or infinite), the first " + value + " at (i, j, k) = (" +
         std::to_string(found.firstIndex[0]) + ", " + std::to_string(found.firstIndex[1]) + ", " +
         std::to_string(found.firstIndex[2]) + "); a field file cannot hold them: replace them first "
         "(for instance with numpy.nan_to_num)";
}

// The largest magnitude a vertex coordinate shows in its field before it becomes asterisks.
static float largestShownCoordinate() {
  // Two columns go to the minus sign and the decimal point; the rest, less the decimals, hold the
  // integer digits. For example, a field of width 8 with 2 decimals has four of them, and the
  // limit is 10000 - 0.005 = 9999.995: from there on the value rounds to 10000.00, which with its
  // minus sign needs nine columns.
  const FieldDescriptor& field = kVertexRecordFields[2];
  return float(std::pow(10.0, field.width - field.decimals - 2) - 0.5 * std::pow(10.0, -field.decimals));
}

// Writes every output under its temporary name, then puts them in place. Returns "" or the reason.
static std::string writeOutputs(const importer::SourceArray& array, const importer::FieldPlan& plan,
                                const importer::FieldHeader& header, const std::vector<std::string>& paths,
                                const std::vector<std::string>& texts, bool force, importer::WriteSummary& summary) {
  // paths and texts run in parallel, with the field file at index 0, whose text is ignored because
  // its values are produced by WriteFieldValues.
  std::vector<importer::PendingOutput> outputs(paths.size());
  std::string failure;
  // Stops at the first failure, before any output has been put in place.
  for (size_t index = 0; index < outputs.size() && failure.empty(); ++index) {
    outputs[index].path = paths[index];
    failure = importer::BeginOutput(outputs[index]);
    if (!failure.empty()) break;
    int64_t byteCount = 0;
    if (index == 0) {
      failure = importer::WriteFieldValues(array, plan, header, importer::WorkerCount(), outputs[0].file, summary);
      if (!failure.empty()) failure = paths[0] + ": " + failure;
      // FinishOutput is given the number of bytes the output should hold: the writer's own count
      // for the field file, the text's size for the others.
      byteCount = summary.byteCount;
    } else {
      failure = importer::WriteOutputText(outputs[index], texts[index]);
      byteCount = int64_t(texts[index].size());
    }
    if (failure.empty()) failure = importer::FinishOutput(outputs[index], byteCount);
  }
  // Starts only when all the outputs are written, so running out of disk space while writing does
  // not replace an earlier field file.
  for (size_t index = 0; index < outputs.size() && failure.empty(); ++index)
    failure = importer::CommitOutput(outputs[index], force);
  // Runs on success and failure alike, and for outputs already committed or never begun, so
  // AbandonOutput has to accept each of those states.
  for (importer::PendingOutput& output : outputs) importer::AbandonOutput(output);
  return failure;
}

static int importArray(int argc, char** argv);

int main(int argc, char** argv) {
  // Memory the system refuses to a container of the standard library is reported by a throw; it
  // is caught here, at the library's edge, and ends the import as a refusal.
  try {
    return importArray(argc, argv);
  } catch (const std::bad_alloc&) {
    return fail("not enough memory for this array");
  }
}

// Works from cheap checks to costly steps: the command line is settled first, then the output
// names, and only then is the array loaded, its grid worked out and the header planned. Texts are
// built in memory and writeOutputs comes last, so a refusal up to that point leaves the disk as it
// was. Wrong options return 2, later refusals 1, and warnings do not change the status.
static int importArray(int argc, char** argv) {
  CLI::App app{"Writes an array file as a field file that isomesh reads exactly as intended: one value per\n"
               "point, first axis slowest, CR LF line ends, the header giving exactly the array's points.\n"
               "--spacing and --origin are given in the volume's own axis order i, j, k, whatever --axes says."};
  app.name("isomesh-import");
  Options options;
  describeOptions(app, options);
  // The argument library reports a usage error by throwing; it is caught here, at its edge.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help also arrives as a ParseError, with exit code 0. app.exit prints the fitting text, and
    // the library's various other codes are folded into the one usage status.
    return app.exit(error) == 0 ? 0 : kUsageStatus;
  }

  std::string format = chooseFormat(options);
  // Reached only without --format and --shape, since either of them would have given a format.
  if (format.empty() && endsWith(options.arrayPath, ".npz"))
    return usage(options.arrayPath + ": a NumPy archive (.npz) holds several arrays; save the one to import "
                 "as .npy (numpy.save('a.npy', numpy.load('" + baseName(options.arrayPath) + "')['NAME']))");
  if (format.empty())
    return usage(options.arrayPath + ": name the format with --format, or give --shape for a raw file");
  // A format with a header of its own says what the raw options would: given for it, they would be
  // ignored, and the import would not be the one asked for.
  if (format != "raw")
    for (const char* rawOption : {"--shape", "--type", "--byte-order", "--order", "--header-bytes"})
      if (app.count(rawOption) > 0)
        return usage(std::string(rawOption) + " describes a raw file; " + options.arrayPath +
                     " states its own layout");
  // Filled in stages: checkOptions sets the axes, the grid section the real units and spacing, and
  // then comes the comment. PlanHeader must wait until all of that is done.
  importer::FieldPlan plan;
  if (std::string failure = checkOptions(options, format, plan); !failure.empty()) return usage(failure);
  std::vector<importer::LevelEntry> levels;
  for (const std::string& text : options.levels) {
    importer::LevelEntry level;
    if (std::string failure = parseLevel(text, level); !failure.empty()) return usage(failure);
    levels.push_back(level);
  }
  const std::string folder = folderOf(options.fieldPath);
  if (std::string failure = checkLevels(levels, folder, options.fieldPath, options.arrayPath); !failure.empty())
    return usage(failure);

  const std::string fieldName = baseName(options.fieldPath);
  const std::string sidecarPath = options.fieldPath + ".json";
  // The order is relied on elsewhere: writeOutputs treats index 0 as the field file, checkOutputs
  // takes a third entry as the level list, and the closing message reads index 2.
  std::vector<std::string> outputs = {options.fieldPath, sidecarPath};
  if (!levels.empty()) outputs.push_back(inFolder(folder, "Velmoran.txt"));
  // Ends with status 1 and not the usage status, as the answer can depend on which files exist.
  if (std::string failure = checkOutputs(options, outputs, folder); !failure.empty()) return fail(failure);

  importer::SourceArray array;
  if (std::string failure = loadArray(options, format, array); !failure.empty())
    return fail(options.arrayPath + ": " + failure);
  for (const std::string& warning : array.warnings) warn(warning);
  if (std::string failure = nonFiniteFailure(array); !failure.empty()) return fail(options.arrayPath + ": " + failure);

  // The real grid along each field axis: given (in the volume's order), carried by the format,
  // or the voxel indices.
  double spacing[3], origin[3];
  for (int axis = 0; axis < 3; ++axis) {
    // Options and format both give the grid in the volume's order, while the results are in field
    // order. With --axes k,j,i and --spacing 1,1,2.5, field axis 0 has volumeAxis 2 and gets the
    // spacing 2.5.
    const int volumeAxis = plan.axes[axis];
    spacing[axis] = options.spacing.size() == 3 ? options.spacing[size_t(volumeAxis)] : array.spacing[volumeAxis];
    origin[axis] = options.origin.size() == 3 ? options.origin[size_t(volumeAxis)] : array.origin[volumeAxis];
    // Zero and non-finite spacings are refused; a negative one passes, because it describes an
    // axis that runs backwards. Options were already checked, so this concerns what the file
    // supplied.
    if (!(spacing[axis] != 0) || !std::isfinite(spacing[axis]))
      return fail(options.arrayPath + ": the file gives axis " + std::string(1, char('i' + volumeAxis)) +
                  " the spacing " + number(spacing[axis]) + "; give the real one with --spacing");
    if (options.spacing.empty() && array.backwards[volumeAxis])
      warn("voxel axis " + std::string(1, char('i' + volumeAxis)) +
           " runs backwards in world space: its spacing in the sidecar is negative");
  }
  if (options.realUnits) {
    if (!(spacing[0] == spacing[1] && spacing[1] == spacing[2]))
      return fail("--real needs the same spacing on every axis; the file gives " + number(spacing[0]) + ", " +
                  number(spacing[1]) + ", " + number(spacing[2]));
    // Options cannot be negative, but a file can give the same negative spacing on all three axes,
    // which passes the equality test above.
    if (!(spacing[0] > 0)) return fail("--real needs a positive spacing");
    plan.realUnits = true;
    plan.spacing = float(spacing[0]);
    // At a spacing of 0.05, steps of 0.01 leave five positions between neighbouring grid points;
    // at 0.1 there are ten, which is accepted without a warning.
    if (plan.spacing < 0.1f)
      warn("two decimals resolve 0.01 in the mesh coordinates, less than a tenth of the spacing " +
           number(plan.spacing) + ": vertices snap to a coarse lattice (index units resolve a hundredth of a voxel)");
  }
  plan.comment = sanitizedComment("isomesh-import: " + baseName(options.arrayPath) + ", " + array.description +
                                  ", field axes " + options.axes + (plan.realUnits ? ", real units" : ", index units"));

  importer::FieldHeader header;
  if (std::string failure = importer::PlanHeader(array, plan, header); !failure.empty()) return fail(failure);
  if (plan.realUnits) {
    // The meshes are in real units centred on the grid: the first point lies at minus the
    // half-extents, and that is the origin the sidecar states.
    bool moved = false, beyondShown = false;
    for (int axis = 0; axis < 3; ++axis) {
      // Has to read the origin before the next line overwrites it, or the warning about a lost
      // origin would depend on the grid's size and not on the file.
      moved = moved || origin[axis] != 0;
      // A half-extent of 4 puts the first point at -4. sidecarText is called after this loop, so
      // the sidecar states the centred origin and matches the meshes.
      origin[axis] = -double(header.halfExtents[axis]);
      beyondShown = beyondShown || header.halfExtents[axis] > largestShownCoordinate();
    }
    if (beyondShown)
      warn("the coordinates reach beyond " + number(largestShownCoordinate()) +
           " and show as asterisks in the mesh files");
    if (moved)
      warn("--real centres the grid on 0: the file's origin is not kept; leave out --real and export with "
           "--sidecar to keep it");
  }
  // The empty first entry keeps the indices in step with outputs; the sidecar's text is at 1 and
  // the level list, if there is one, at 2.
  std::vector<std::string> texts = {"", sidecarText(header, plan, spacing, origin)};
  if (!levels.empty()) {
    std::string levelListText;
    if (std::string failure = importer::LevelListText(levels, levelListText); !failure.empty()) return fail(failure);
    texts.push_back(levelListText);
  }

  importer::WriteSummary summary;
  // From here on the disk changes. summary is filled while the field values are written and
  // supplies the counts printed below.
  if (std::string failure = writeOutputs(array, plan, header, outputs, texts, options.force, summary); !failure.empty())
    return fail(failure);

  std::printf("%s: %lld x %lld x %lld points (%s, %s), %s\n", options.fieldPath.c_str(),
              (long long)header.points[0], (long long)header.points[1], (long long)header.points[2],
              counted(summary.valueCount, "value").c_str(), counted(summary.byteCount, "byte").c_str(),
              plan.realUnits ? "real units" : "index units");
  std::printf("%s: the real grid and the axis order\n", sidecarPath.c_str());
  if (!levels.empty()) std::printf("%s: %s\n", outputs[2].c_str(), counted((long long)levels.size(), "level").c_str());
  // By now the outputs are in place, so a long name is a warning and not a refusal; the file can
  // simply be renamed. The advice about apostrophes is given only for names short enough to be
  // typed in full.
  if (fieldName.size() > kPromptNameCharacters)
    warn("a run keeps only the first " + std::to_string(kPromptNameCharacters) +
         " characters of the name typed at the prompt ('" + fieldName.substr(0, kPromptNameCharacters) +
         "'): give the field file a shorter name");
  else if (fieldName.find_first_of(" ,/\t") != std::string::npos)
    warn("at the prompt type the name in apostrophes: '" + fieldName + "'");
  // The overload with an error code does not throw. A folder that cannot be examined counts as
  // lacking the file, which costs no more than a warning after a completed import.
  std::error_code ignored;
  if (!fs::exists(inFolder(folder, "matcon.dat"), ignored))
    warn("no matcon.dat in " + folder + ": a run needs the case table there (data/matcon.dat)");
  return 0;
}

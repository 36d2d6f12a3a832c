// Sidecar parsing without exceptions: the JSON parser reports a syntax error as a discarded value
// and every member is type-checked before it is read.
#include "meshio/sidecar.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

namespace meshio {

using Json = nlohmann::json;

[[nodiscard]] static int readTriple(const Json& root, const char* name, bool required,
                                    std::array<double, 3>& values, std::string& failure) {
  auto member = root.find(name);
  if (member == root.end()) {
    if (!required) return 0;
    failure = std::string("has no \"") + name + "\"";
    return 1;
  }
  if (!member->is_array() || member->size() != 3) {
    failure = std::string("\"") + name + "\" is not a list of three numbers";
    return 1;
  }
  for (size_t a = 0; a < 3; ++a) {
    const Json& entry = (*member)[a];
    if (!entry.is_number() || !std::isfinite(entry.get<double>())) {
      failure = std::string("\"") + name + "\" is not a list of three numbers";
      return 1;
    }
    values[a] = entry.get<double>();
  }
  return 0;
}

// The sidecar text parsed; 0, or 1 with the reason in failure.
[[nodiscard]] static int parseSidecar(const std::string& text, Sidecar& sidecar, std::string& failure) {
  sidecar = Sidecar{};
  Json root = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) {
    failure = "is not a JSON object";
    return 1;
  }
  std::array<double, 3> shape{};
  if (int status = readTriple(root, "origin", true, sidecar.origin, failure); status != 0) return status;
  if (int status = readTriple(root, "spacing", true, sidecar.spacing, failure); status != 0) return status;
  if (int status = readTriple(root, "shape", true, shape, failure); status != 0) return status;
  for (size_t a = 0; a < 3; ++a) {
    if (sidecar.spacing[a] == 0.0) {
      failure = "\"spacing\" has a zero step";
      return 1;
    }
    if (shape[a] < 1 || shape[a] != std::floor(shape[a]) || shape[a] > 1e15) {
      failure = "\"shape\" is not three whole numbers of points, each at least 1";
      return 1;
    }
    sidecar.shape[a] = int64_t(shape[a]);
  }
  sidecar.axisOfVolume = {0, 1, 2};
  if (auto axes = root.find("axes"); axes != root.end()) {
    bool seen[3] = {false, false, false};
    bool valid = axes->is_array() && axes->size() == 3;
    for (size_t a = 0; valid && a < 3; ++a) {
      const Json& entry = (*axes)[a];
      std::string name = entry.is_string() ? entry.get<std::string>() : std::string();
      int volumeAxis = name == "i" ? 0 : name == "j" ? 1 : name == "k" ? 2 : -1;
      valid = volumeAxis >= 0 && !seen[volumeAxis];
      if (valid) seen[volumeAxis] = true, sidecar.axisOfVolume[a] = volumeAxis;
    }
    if (!valid) {
      failure = "\"axes\" is not an order of \"i\", \"j\" and \"k\"";
      return 1;
    }
  }
  if (auto units = root.find("units"); units != root.end()) {
    if (!units->is_string() || units->get<std::string>() != "index") {
      failure = "\"units\" is not \"index\": only a field written in index units maps to real ones";
      return 1;
    }
  }
  return 0;
}

int ReadSidecar(const std::string& path, Sidecar& sidecar, std::string& failure) {
  // A pipe or a device would block the open or never end: only a regular file is read.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    failure = path + ": is not a regular file";
    return 1;
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    failure = path + ": cannot be opened";
    return 1;
  }
  std::string text;
  char block[4096];
  size_t readCount;
  while ((readCount = std::fread(block, 1, sizeof block, file)) > 0) text.append(block, readCount);
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    failure = path + ": cannot be read";
    return 1;
  }
  if (int status = parseSidecar(text, sidecar, failure); status != 0) {
    failure = path + ": " + failure;
    return status;
  }
  return 0;
}

// A number as the messages show it: the shortest text of six significant digits.
static std::string shown(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Whether the mesh lies in the grid; 0, or 1 with both extents in failure ("the mesh spans x A to
// B, ...; the grid x C to D, ... (index units)").
[[nodiscard]] static int checkMeshInGrid(const Sidecar& sidecar, const IndexedMesh& mesh, std::string& failure) {
  if (mesh.positions.empty()) return 0;
  double low[3], high[3];
  for (int a = 0; a < 3; ++a) low[a] = high[a] = mesh.positions[size_t(a)];
  for (size_t v = 0; v < mesh.positions.size(); v += 3)
    for (int a = 0; a < 3; ++a) {
      low[a] = std::fmin(low[a], mesh.positions[v + size_t(a)]);
      high[a] = std::fmax(high[a], mesh.positions[v + size_t(a)]);
    }
  // The coordinates keep hundredths: a vertex on the grid's last plane may show up to half a
  // hundredth beyond it.
  constexpr double kTolerance = 0.006;
  bool inside = true;
  std::string meshExtent, gridExtent;
  for (int a = 0; a < 3; ++a) {
    double half = double(sidecar.shape[size_t(a)] - 1) / 2.0;
    inside = inside && low[a] >= -half - kTolerance && high[a] <= half + kTolerance;
    const char* axis = a == 0 ? "x" : a == 1 ? ", y" : ", z";
    meshExtent += std::string(axis) + " " + shown(low[a]) + " to " + shown(high[a]);
    gridExtent += std::string(axis) + " " + shown(-half) + " to " + shown(half);
  }
  if (inside) return 0;
  failure = "the mesh spans " + meshExtent + "; the grid " + gridExtent + " (index units)";
  return 1;
}

// The map to real units; 0, or 1 with the first vertex that leaves single precision in failure.
[[nodiscard]] static int mapToReal(const Sidecar& sidecar, IndexedMesh& mesh, std::string& failure) {
  double origin[3], step[3], half[3];
  int target[3];
  bool mirrored = false;
  for (int a = 0; a < 3; ++a) {
    origin[a] = sidecar.origin[size_t(a)];
    step[a] = sidecar.spacing[size_t(a)];
    half[a] = double(sidecar.shape[size_t(a)] - 1) / 2.0;
    target[a] = sidecar.axisOfVolume[size_t(a)];
    mirrored ^= step[a] < 0.0;
  }
  // An axis order is an odd permutation exactly when it swaps one pair (a cycle of three is even).
  int fixedAxes = (target[0] == 0) + (target[1] == 1) + (target[2] == 2);
  mirrored ^= fixedAxes == 1;
  for (size_t v = 0; v < mesh.positions.size(); v += 3) {
    double real[3];
    // The grid index first (exact for the hundredths of a real grid), so that a huge spacing
    // overflows to an infinity rather than cancelling into no number.
    for (int a = 0; a < 3; ++a)
      real[target[a]] = origin[a] + step[a] * (double(mesh.positions[v + size_t(a)]) + half[a]);
    for (int q = 0; q < 3; ++q) {
      // The formats hold single precision: a larger value would be written as an infinity.
      if (!std::isfinite(real[q]) || std::fabs(real[q]) > double(FLT_MAX)) {
        const char* axis = q == 0 ? "i" : q == 1 ? "j" : "k";
        failure = "the vertex at (" + shown(mesh.positions[v]) + ", " + shown(mesh.positions[v + 1]) + ", " +
                  shown(mesh.positions[v + 2]) + ") maps to the real " + axis + " coordinate " + shown(real[q]) +
                  ", not a finite single-precision number: the sidecar's origin or spacing is too large";
        return 1;
      }
      mesh.positions[v + size_t(q)] = float(real[q]);
    }
  }
  if (mirrored) ReverseWinding(mesh);
  return 0;
}

int PlaceInRealUnits(const Sidecar& sidecar, const std::string& sidecarPath, const std::string& meshPath,
                     IndexedMesh& mesh, std::string& failure) {
  if (checkMeshInGrid(sidecar, mesh, failure) != 0) {
    failure = meshPath + ": not in the grid of " + sidecarPath + ", not its field's sidecar? " + failure;
    return 1;
  }
  if (mapToReal(sidecar, mesh, failure) != 0) {
    failure = meshPath + ": with " + sidecarPath + ": " + failure;
    return 1;
  }
  return 0;
}

}  // namespace meshio

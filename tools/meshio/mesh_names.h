// File-name helpers shared by the mesh tools, through std::filesystem so that either folder
// separator of the system is understood.
#pragma once

#include <filesystem>
#include <string>

namespace meshio {

// The file name without its folder and its last extension: "run/sphere-05.msh" gives "sphere-05".
inline std::string MeshStem(const std::string& path) { return std::filesystem::path(path).stem().string(); }

// path with "-" and suffix put before its last extension: ("out.ply", "a") gives "out-a.ply".
inline std::string WithSuffix(const std::string& path, const std::string& suffix) {
  std::filesystem::path name(path);
  std::string file = name.stem().string() + "-" + suffix + name.extension().string();
  return (name.parent_path() / file).string();
}

// path with its last extension replaced: ("out.obj", ".mtl") gives "out.mtl".
inline std::string WithExtension(const std::string& path, const std::string& extension) {
  return std::filesystem::path(path).replace_extension(extension).string();
}

// The file name without its folder: "run/out.mtl" gives "out.mtl".
inline std::string FileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace meshio

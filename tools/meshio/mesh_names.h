// File-name helpers shared by the mesh tools.
#pragma once

#include <string>

namespace meshio {

// The file name without its folder and its last extension: "run/sphere-05.msh" gives "sphere-05".
inline std::string MeshStem(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  std::string::size_type dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// path with "-" and suffix put before its last extension: ("out.ply", "a") gives "out-a.ply".
inline std::string WithSuffix(const std::string& path, const std::string& suffix) {
  std::string::size_type slash = path.find_last_of('/');
  std::string::size_type dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + "-" + suffix;
  return path.substr(0, dot) + "-" + suffix + path.substr(dot);
}

}  // namespace meshio

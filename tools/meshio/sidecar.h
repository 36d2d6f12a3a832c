// The importer's sidecar file beside a field file (FIELD.json): the real origin, the spacing per
// axis and the axis order, and the map it gives from the mesh's index coordinates to real ones.
#pragma once

#include <array>
#include <string>

#include "meshio/indexed_mesh.h"

namespace meshio {

// The grid in real units. Entry a of each array belongs to the mesh's axis a (x, y, z: the field
// file's first, second and third axis); axes[a] names the volume's axis it runs along.
struct Sidecar {
  std::array<double, 3> origin{};    // the real position of grid point (0, 0, 0)
  std::array<double, 3> spacing{};   // real step per index step, non-zero, may be negative
  std::array<int64_t, 3> shape{};    // points per axis, at least 1
  std::array<int, 3> axisOfVolume{}; // 0, 1, 2 for "i", "j", "k"
};

// Reads and parses the file named path; 0, or 1 with the reason (naming the file) in failure.
// Only "units": "index" (or no units) is accepted: that is the layout in which the mesh
// coordinates are index coordinates.
[[nodiscard]] int ReadSidecar(const std::string& path, Sidecar& sidecar, std::string& failure);

// Places the mesh read from meshPath in the real units of the sidecar read from sidecarPath.
// First the mesh must lie in the sidecar's grid, x from -(n-1)/2 to (n-1)/2 per axis in index
// units (to the hundredth the coordinates keep), else the message gives both extents. Then every
// position is mapped from centred index coordinates (x = -(n-1)/2 + i) to real ones in the
// volume's axis order, real = origin + spacing * (x + (n-1)/2); when the map mirrors space (an
// odd axis order, or an odd number of negative spacings) the winding is reversed as well, so the
// triangles keep facing the same side of the surface, and a vertex whose real coordinate is not a
// finite single-precision number is refused with that value (the mesh is then left part mapped).
// 0, or 1 with the reason, naming both files, in failure.
[[nodiscard]] int PlaceInRealUnits(const Sidecar& sidecar, const std::string& sidecarPath,
                                   const std::string& meshPath, IndexedMesh& mesh, std::string& failure);

}  // namespace meshio

// Reads a mesh file of the converter (header, coordinates section of fixed-column vertex records,
// elements section) into its vertex coordinates, in file order, as exact hundredths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace meshio {

// The vertices of one mesh file as the file shows them: three per triangle, never shared.
struct TriangleSoup {
  std::vector<int32_t> hundredths;   // x, y, z of each vertex in hundredths, in file order
  int64_t vertexCount = 0;
  int64_t triangleCount = 0;         // vertexCount div 3; a last one or two vertices join none
};

// Parses a whole mesh file held in memory; 0, or 1 with a plain-words reason in failure.
// Vertex and triangle numbers are never read (they show as asterisks from 1000000 on): the
// order of the records implies them.
[[nodiscard]] int ParseMeshFile(const char* bytes, size_t byteCount, TriangleSoup& soup,
                                std::string& failure);

// Reads the file named path and parses it; 0, or 1 with the reason (naming the file) in failure.
[[nodiscard]] int ReadMeshFile(const std::string& path, TriangleSoup& soup, std::string& failure);

// The float nearest a coordinate given in hundredths.
inline float HundredthsToFloat(int32_t hundredths) { return float(double(hundredths) / 100.0); }

}  // namespace meshio

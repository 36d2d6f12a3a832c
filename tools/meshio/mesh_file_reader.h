// Reads a mesh file of the converter (header, coordinates section of fixed-column vertex records,
// elements section) straight into an indexed mesh, in blocks on several threads. The records
// have fixed widths, so every block finds its records by arithmetic; the text is read block by
// block and never held whole, and welding keeps only what the welded surface needs.
#pragma once

#include <cstdint>
#include <string>

#include "meshio/indexed_mesh.h"

namespace meshio {

// What the file holds, whatever the mesh made of it.
struct MeshCounts {
  int64_t vertexCount = 0;           // vertex records
  int64_t triangleCount = 0;         // vertexCount div 3; a last one or two vertices join none
};

struct ReadOptions {
  // Joins the vertices of equal coordinates into one, in the order of their first record, and
  // drops the triangles that this collapses (two corners on one vertex); the triangles keep their
  // order and their winding. Otherwise every vertex of every triangle is kept, as the file has it.
  bool weld = true;
  int threadCount = 0;               // 0: as many as the CPUs the process may use
  int64_t blockRecords = 0;          // vertex records a block; 0: about a mebibyte of text
};

// Reads the file named path into mesh (normals left empty); 0, or 1 with the reason, naming the
// file, in failure. Only a regular file is read, and it is opened without waiting, so a folder,
// a pipe or a device is refused at once. Vertex and triangle numbers are never read (they show
// as asterisks from 1000000 on): the order of the records implies them. The result is the same
// on any number of threads.
[[nodiscard]] int ReadMesh(const std::string& path, const ReadOptions& options, IndexedMesh& mesh,
                           MeshCounts& counts, std::string& failure);

// The same for the bytes of a whole mesh file held in memory; the reason names no file.
[[nodiscard]] int ParseMesh(const char* bytes, size_t byteCount, const ReadOptions& options,
                            IndexedMesh& mesh, MeshCounts& counts, std::string& failure);

// The float nearest a coordinate given in hundredths.
inline float HundredthsToFloat(int32_t hundredths) { return float(double(hundredths) / 100.0); }

}  // namespace meshio

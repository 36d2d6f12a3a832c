// Placeholder until the mesh writer lands.
#include "conversion/mesh_writer.h"

int OpenMeshFile(int32_t, const char (&)[kNameCharacters]) { return 0; }
int AppendVertex(void*, int32_t, int64_t, float, float, float) { return 0; }
int FinishMeshFile(int32_t, int64_t) { return 0; }

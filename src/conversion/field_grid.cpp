// Placeholder until the grid lands.
#include "conversion/field_grid.h"

int32_t AxisPointCount(float, long double) { return 0; }
long double ReciprocalSpacing(float) { return 0; }
void LoadFieldFile(const char (&)[kNameCharacters], ScalarGrid&) {}
void ReleaseScalarGrid(ScalarGrid&) {}

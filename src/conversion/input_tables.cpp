// Placeholder until the loaders land.
#include "conversion/input_tables.h"

void LoadCaseTable(CaseTable&) {}
void FillEdgeEnds(EdgeEnds&) {}
void LoadLevelList(LevelList&) {}
void ReleaseLevelList(LevelList&) {}

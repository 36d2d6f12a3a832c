// The run from start to end: the tables, the three inputs, the mesh files and the sweep.
#pragma once

// Runs the whole conversion and ends the process (status 0, or 4 through the diagnostic).
[[noreturn]] void RunConversion();
// Releases the tables of the run, if it still holds them; a run that ended through the
// diagnostic leaves them to the end of the process, or to this when a process hosts many runs.
void ReleaseRunTables();

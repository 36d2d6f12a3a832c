// The run from start to end: the tables, the three inputs, the mesh files and the sweep.
#pragma once

// Runs the whole conversion and ends the process (status 0, or 4 through the diagnostic).
[[noreturn]] void RunConversion();

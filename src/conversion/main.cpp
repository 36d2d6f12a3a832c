// The program's entry: whatever stands on the command line is ignored.
#include "conversion/run.h"

int main() { RunConversion(); }

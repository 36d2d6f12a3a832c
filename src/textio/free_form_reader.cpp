// Placeholder until the reader lands.
#include "textio/free_form_reader.h"

int begin(FreeFormRead&, int32_t) { return 0; }
int readInteger(FreeFormRead&, int32_t&) { return 0; }
int readReal(FreeFormRead&, float&) { return 0; }
int readName(FreeFormRead&, char (&)[kNameCharacters]) { return 0; }
int finish(FreeFormRead&) { return 0; }

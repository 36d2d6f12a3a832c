// Placeholder until the field records land.
#include "textio/field_records.h"

int WriteFieldRecord(int32_t, const FieldDescriptor*, int, const FieldValue*) { return 0; }
void RenderIntField(char*, int, int64_t) {}
void RenderFixedField(char*, int, int, float) {}

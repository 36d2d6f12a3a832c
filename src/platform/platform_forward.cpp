// Binds the program's seam to the system's implementation, one forwarder per operation of the
// list. Tests link their fake platform in place of this file.
#include "platform/platform.h"
#include "platform/native_platform.h"

namespace platform {

#define PLATFORM_OPERATION(kind, result, name, parameters, arguments) \
  result name parameters { PLATFORM_FORWARD(kind, native::name arguments) }
#include "platform/operations.def"
#undef PLATFORM_OPERATION

}  // namespace platform

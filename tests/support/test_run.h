// The units of the tests that drive units and read statements directly, one set for the whole
// test process as a run would hold them; each test leaves them closed.
#pragma once

#include "textio/diagnostics.h"
#include "textio/units.h"

// The shared units, with their console.
Units& TestUnits();
// The message-file lookup that goes with them.
MessageFile& TestMessages();

// The name on disk of an open file, as the tests' platform reports it.
#pragma once

#include <string>

#include "platform/platform.h"

// The name of the open file without its folder ("STDIN" and "STDOUT" for the standard input and
// output), or "?" when the system does not tell it.
std::string OpenFileName(platform::File file);

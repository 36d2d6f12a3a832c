// The companion tools print their reports through the C library's standard streams, which start
// in text mode on Windows and would write each line end as CR LF there. This object, linked into
// each tool (nothing calls it), sets them to binary before main runs, so that a tool's standard
// output and error hold the same bytes on every system. Elsewhere it is empty.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <initializer_list>

namespace {

struct BinaryStandardStreams {
  BinaryStandardStreams() {
    for (std::FILE* stream : {stdin, stdout, stderr}) _setmode(_fileno(stream), _O_BINARY);
  }
};

const BinaryStandardStreams kBinaryStandardStreams;

}  // namespace
#endif

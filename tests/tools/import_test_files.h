// Array files for the importer's tests, made byte by byte.
#pragma once

#include <string>

namespace importtest {

// A version 1.0 .npy file: magic, header length, the dictionary padded to 64 bytes, the data.
inline std::string NpyWithHeader(const std::string& dictionary, const std::string& data) {
  std::string header = dictionary;
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  std::string file = "\x93NUMPY\x01";
  file += '\0';
  file += char(header.size() & 0xFF);
  file += char(header.size() >> 8);
  return file + header + data;
}

}  // namespace importtest

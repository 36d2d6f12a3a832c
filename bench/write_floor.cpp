// The write floor of a run: the bare writing of files of the given sizes in 8192-byte calls at
// their offsets, into new files of a folder, one file after another or all at once (a thread per
// file), as a run's units write its mesh files. What no converter of these meshes can go below.
//   write_floor FOLDER one-by-one|at-once SIZE...
// The files are named floor-1.bin, floor-2.bin, ... and left for the caller to remove.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kBufferBytes = 8192;

bool writeFile(const std::string& path, long long size) {
  const int file = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (file < 0) return false;
  unsigned char buffer[kBufferBytes];
  std::memset(buffer, ' ', sizeof buffer);
  bool ok = true;
  for (long long offset = 0; ok && offset < size; offset += kBufferBytes) {
    const size_t count = size - offset < (long long)kBufferBytes ? size_t(size - offset) : kBufferBytes;
    ok = pwrite(file, buffer, count, offset) == ssize_t(count);
  }
  return close(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool atOnce = argc >= 3 && std::strcmp(argv[2], "at-once") == 0;
  if (argc < 4 || (!atOnce && std::strcmp(argv[2], "one-by-one") != 0)) {
    std::fputs("usage: write_floor FOLDER one-by-one|at-once SIZE...\n", stderr);
    return 2;
  }
  std::vector<std::string> paths;
  std::vector<long long> sizes;
  for (int index = 3; index < argc; ++index) {
    paths.push_back(std::string(argv[1]) + "/floor-" + std::to_string(index - 2) + ".bin");
    sizes.push_back(std::atoll(argv[index]));
  }
  std::vector<char> written(paths.size(), 0);
  if (atOnce) {
    std::vector<std::thread> writers;
    for (size_t file = 0; file < paths.size(); ++file)
      writers.emplace_back([&, file] { written[file] = writeFile(paths[file], sizes[file]); });
    for (std::thread& writer : writers) writer.join();
  } else {
    for (size_t file = 0; file < paths.size(); ++file) written[file] = writeFile(paths[file], sizes[file]);
  }
  for (char ok : written)
    if (!ok) {
      std::perror("write_floor");
      return 1;
    }
  return 0;
}

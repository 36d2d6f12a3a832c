// Replays every file of the corpus directories given on the command line through the fuzz
// target's entry, so an ordinary build re-checks each input ever found.
#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Replaces the contents of bytes only once the file is open, so a false return leaves them as they
// were.
static bool readFile(const std::string& path, std::vector<uint8_t>& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  bytes.clear();
  uint8_t chunk[65536];
  // A file of 70000 bytes arrives as chunks of 65536 and 4464; a count of 0 ends the loop.
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  std::fclose(file);
  return true;
}

int main(int argumentCount, char** arguments) {
  int replayed = 0;
  for (int index = 1; index < argumentCount; ++index) {
    DIR* directory = opendir(arguments[index]);
    if (directory == nullptr) {
      std::fprintf(stderr, "cannot open corpus %s\n", arguments[index]);
      return 1;
    }
    std::vector<std::string> names;
    // Skipping names with a leading dot drops the directory's own two entries along with hidden
    // files.
    while (dirent* entry = readdir(directory))
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(directory);
    std::vector<uint8_t> bytes;
    for (const std::string& name : names) {
      std::string path = std::string(arguments[index]) + "/" + name;
      if (!readFile(path, bytes)) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
      }
      // The result is ignored, so an input the target rejects with -1 still counts as replayed; a
      // failed check aborts the whole process here.
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++replayed;
    }
  }
  std::printf("replayed %d inputs\n", replayed);
  // No arguments or only empty directories give exit status 1, so a run that checked nothing does
  // not pass.
  return replayed > 0 ? 0 : 1;
}

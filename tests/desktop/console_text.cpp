// Writes what the console window of a running program shows: attaches to the console of the
// first process whose executable has the given name and copies every line of its screen buffer,
// trailing blanks cut and trailing empty lines dropped, into a file as UTF-8.
//   console_text.exe PROGRAM.exe OUTPUT_FILE
// Exit status: 0 written, 2 no such process, 3 the process has no console, 1 anything else.
#include "running_process.h"

#include <cstdio>
#include <string>
#include <vector>

static std::string utf8Of(const wchar_t* text, int length) {
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(size_t(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
  return out;
}

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  DWORD process = ProcessNamed(argv[1]);
  if (process == 0) return 2;
  FreeConsole();
  if (!AttachConsole(process)) return 3;
  HANDLE screen = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (screen == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(screen, &info)) return 1;
  std::vector<std::string> lines;
  std::vector<wchar_t> row(size_t(info.dwSize.X));
  for (SHORT y = 0; y < info.dwSize.Y; ++y) {
    DWORD got = 0;
    if (!ReadConsoleOutputCharacterW(screen, row.data(), DWORD(row.size()), COORD{0, y}, &got)) return 1;
    while (got > 0 && row[got - 1] == L' ') --got;
    lines.push_back(utf8Of(row.data(), int(got)));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  FreeConsole();
  FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) return 1;
  for (const std::string& line : lines) std::fprintf(out, "%s\n", line.c_str());
  return std::fclose(out) == 0 ? 0 : 1;
}

// Writes what a message box on the desktop shows: finds the top-level dialog box with the given
// caption and writes its text (as UTF-8, from the system's ANSI code page) on the first line of
// a file, and on the second "foreground" or "background" as the system has it.
//   box_text.exe CAPTION OUTPUT_FILE
// Exit status: 0 written, 2 no such box, 1 anything else.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <string>

// The control that holds a message box's text.
constexpr int kBoxTextControl = 0xFFFF;

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  HWND box = FindWindowA("#32770", argv[1]);
  if (box == nullptr) return 2;
  char text[4096] = {};
  GetDlgItemTextA(box, kBoxTextControl, text, sizeof text);
  wchar_t wide[4096];
  int length = MultiByteToWideChar(CP_ACP, 0, text, -1, wide, 4096);
  std::string utf8(size_t(4 * length + 1), '\0');
  int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), int(utf8.size()), nullptr, nullptr);
  utf8.resize(bytes > 0 ? size_t(bytes - 1) : 0);
  // The box's own line ends are shown as such, so that the file keeps one line for the text.
  std::string shown;
  for (char c : utf8) shown += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
  FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) return 1;
  std::fprintf(out, "%s\n%s\n", shown.c_str(), GetForegroundWindow() == box ? "foreground" : "background");
  return std::fclose(out) == 0 ? 0 : 1;
}

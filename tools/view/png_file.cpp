// PNG writing through the PNG library, whose errors arrive by a long jump back to WritePng.
#include "view/png_file.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <png.h>

namespace meshview {

// Everything the long jump may skip over is set up before setjmp: nothing here has a destructor
// between the jump and its target.
static int writeRows(std::FILE* file, const Picture& picture, png_bytep* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return 1;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return 1;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, png_uint_32(picture.width), png_uint_32(picture.height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return 0;
}

int WritePng(const Picture& picture, const std::string& path, std::string& failure) {
  std::vector<png_bytep> rows(size_t(picture.height));
  for (int y = 0; y < picture.height; ++y)
    rows[size_t(y)] = const_cast<png_bytep>(&picture.rgb[size_t(y) * size_t(picture.width) * 3]);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    failure = "cannot be created: " + std::string(std::strerror(errno));
    return 1;
  }
  int status = writeRows(file, picture, rows.data());
  if (std::fclose(file) != 0 || status != 0) {
    failure = "cannot be written";
    return 1;
  }
  return 0;
}

}  // namespace meshview

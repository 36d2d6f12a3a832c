// PNG encoding through the PNG library's simplified interface, which reports failures as a status
// and a message (no long jumps) and writes no time or text chunk.
#include "view/png_file.h"


#include <png.h>

namespace meshview {

int EncodePng(const Picture& picture, std::vector<unsigned char>& bytes, std::string& failure) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(picture.width);
  image.height = png_uint_32(picture.height);
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t byteCount = 0;
  // The first call measures the file, the second writes it.
  if (!png_image_write_to_memory(&image, nullptr, &byteCount, 0, picture.rgb.data(), 0, nullptr)) {
    failure = std::string("cannot be encoded: ") + image.message;
    return 1;
  }
  bytes.resize(size_t(byteCount));
  if (!png_image_write_to_memory(&image, bytes.data(), &byteCount, 0, picture.rgb.data(), 0, nullptr)) {
    failure = std::string("cannot be encoded: ") + image.message;
    return 1;
  }
  bytes.resize(size_t(byteCount));
  return 0;
}

}  // namespace meshview

// Encodes an RGB picture as the bytes of a PNG file with no time or text chunk, so equal pictures
// give equal bytes.
#pragma once

#include <string>
#include <vector>

#include "view/raster.h"

namespace meshview {

// Encodes picture into bytes; 0, or 1 with the reason in failure.
[[nodiscard]] int EncodePng(const Picture& picture, std::vector<unsigned char>& bytes, std::string& failure);

}  // namespace meshview

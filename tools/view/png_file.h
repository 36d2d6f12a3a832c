// Writes an RGB picture as a PNG file with no time or text chunk, so equal pictures give equal bytes.
#pragma once

#include <string>

#include "view/raster.h"

namespace meshview {

// Writes picture to path; 0, or 1 with the reason in failure (a partly written file may remain).
[[nodiscard]] int WritePng(const Picture& picture, const std::string& path, std::string& failure);

}  // namespace meshview

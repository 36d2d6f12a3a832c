// The colour of each level in pictures and exported materials, so that a level looks the same
// in the preview and in a viewer.
#pragma once

#include <array>
#include <cstddef>

namespace meshio {

struct Colour {
  float red, green, blue;   // 0 to 1
};

// The colour of the level at levelIndex (0-based, in the order the files are given); repeats
// after eight levels.
inline Colour LevelColour(size_t levelIndex) {
  constexpr std::array<Colour, 8> kPalette = {{{0.90f, 0.50f, 0.20f}, {0.25f, 0.55f, 0.85f},
                                               {0.40f, 0.75f, 0.35f}, {0.85f, 0.30f, 0.45f},
                                               {0.60f, 0.45f, 0.85f}, {0.90f, 0.78f, 0.25f},
                                               {0.30f, 0.75f, 0.75f}, {0.65f, 0.65f, 0.65f}}};
  return kPalette[levelIndex % kPalette.size()];
}

}  // namespace meshio

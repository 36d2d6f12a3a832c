// A small software rasteriser: meshes drawn with a depth buffer into an RGB picture, lit from the
// upper left, in an orthographic view that fits the whole surface. Deterministic: the same meshes
// and settings give the same pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "meshio/indexed_mesh.h"
#include "meshio/level_colours.h"

namespace meshview {

struct ViewSettings {
  int width = 800;                  // picture size in pixels
  int height = 600;
  double azimuthDegrees = 35.0;     // the eye's direction around z, from +x toward +y
  double elevationDegrees = 25.0;   // the eye's height above the x-y plane
  bool cutOctant = false;           // leave out the eighth of space nearest the eye
  int threadCount = 0;              // 0: as many as the CPUs the process may use
};

struct ViewMesh {
  const meshio::IndexedMesh* mesh;  // welded, with normals
  meshio::Colour colour;
};

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;         // rows top to bottom, three bytes a pixel
};

// The background colour; no lit surface takes it, so a pixel of any other colour is surface.
constexpr uint8_t kBackground[3] = {255, 255, 255};

// The direction toward the light in the view's frame (right, up, toward the eye), normalised.
constexpr double kLightInView[3] = {-0.48, 0.6, 0.64};

// Draws the meshes into picture (sized from the settings); a picture with no surface is the
// background alone. Returns 0, or 1 with the reason in failure when there is not enough memory.
// Besides the picture's 3 bytes a pixel, it holds bands of samples (7 bytes each, at most 64 MiB
// for all threads together) and about 40 bytes per vertex; the same meshes and settings give
// the same pixels on any number of threads.
[[nodiscard]] int RenderMeshes(const std::vector<ViewMesh>& meshes, const ViewSettings& settings,
                               Picture& picture, std::string& failure);

}  // namespace meshview

// Rasterisation on a grid of samples twice as fine as the picture in each direction, averaged
// down. Corners are snapped to sixteenths of a sample and the edge tests are exact integer
// arithmetic with a top-left rule, so neighbouring triangles leave no gap and cover no sample
// twice, and the result does not depend on the order of floating-point steps.
#include "view/raster.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace meshview {

namespace {

constexpr int kSamplesPerPixel = 2;     // per direction
constexpr int64_t kSubsample = 16;      // fixed-point steps per sample
constexpr double kFitShare = 0.9;       // the surface's extent takes this share of the picture
constexpr double kAmbient = 0.2;
constexpr double kDiffuse = 0.65;       // the light from the upper left
constexpr double kFill = 0.15;          // a weak light from the eye, so no lit side is black

struct ViewFrame {
  double right[3], up[3], toEye[3];
  double centre[3];
  double midRight = 0.0, midUp = 0.0;   // the middle of the surface's extent in the view plane
  double scale = 1.0;                   // samples per unit
  int sampleWidth = 0, sampleHeight = 0;
};

struct SampleBuffers {
  std::vector<float> depth;             // toward the eye; larger is nearer
  std::vector<uint8_t> rgb;
};

struct ScreenCorner {
  int64_t x, y;                         // fixed point, y down
  double depth;
  double shade;                         // light intensity, 0 to 1
};

}  // namespace

static double dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The frame of the view and the scale that fits every vertex of every mesh.
static ViewFrame makeFrame(const std::vector<ViewMesh>& meshes, const ViewSettings& settings) {
  ViewFrame frame;
  double azimuth = settings.azimuthDegrees * std::numbers::pi / 180.0;
  double elevation = settings.elevationDegrees * std::numbers::pi / 180.0;
  double toEye[3] = {std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth),
                     std::sin(elevation)};
  double right[3] = {-std::sin(azimuth), std::cos(azimuth), 0.0};
  double up[3] = {toEye[1] * right[2] - toEye[2] * right[1], toEye[2] * right[0] - toEye[0] * right[2],
                  toEye[0] * right[1] - toEye[1] * right[0]};
  std::copy_n(toEye, 3, frame.toEye);
  std::copy_n(right, 3, frame.right);
  std::copy_n(up, 3, frame.up);
  frame.sampleWidth = settings.width * kSamplesPerPixel;
  frame.sampleHeight = settings.height * kSamplesPerPixel;

  double low[3], high[3];
  std::fill_n(low, 3, std::numeric_limits<double>::infinity());
  std::fill_n(high, 3, -std::numeric_limits<double>::infinity());
  for (const ViewMesh& view : meshes)
    for (size_t v = 0; v < view.mesh->positions.size(); v += 3)
      for (size_t q = 0; q < 3; ++q) {
        low[q] = std::min(low[q], double(view.mesh->positions[v + q]));
        high[q] = std::max(high[q], double(view.mesh->positions[v + q]));
      }
  if (!(low[0] <= high[0])) return frame;
  for (int q = 0; q < 3; ++q) frame.centre[q] = (low[q] + high[q]) / 2.0;

  double lowRight = std::numeric_limits<double>::infinity(), highRight = -lowRight;
  double lowUp = lowRight, highUp = -lowRight;
  for (const ViewMesh& view : meshes)
    for (size_t v = 0; v < view.mesh->positions.size(); v += 3) {
      const float* p = &view.mesh->positions[v];
      double offset[3] = {p[0] - frame.centre[0], p[1] - frame.centre[1], p[2] - frame.centre[2]};
      double alongRight = dot(offset, frame.right), alongUp = dot(offset, frame.up);
      lowRight = std::min(lowRight, alongRight), highRight = std::max(highRight, alongRight);
      lowUp = std::min(lowUp, alongUp), highUp = std::max(highUp, alongUp);
    }
  frame.midRight = (lowRight + highRight) / 2.0;
  frame.midUp = (lowUp + highUp) / 2.0;
  double extent = std::max((highRight - lowRight) / frame.sampleWidth, (highUp - lowUp) / frame.sampleHeight);
  frame.scale = extent > 0.0 ? kFitShare / extent : 1.0;
  return frame;
}

// The edge function of the directed edge a to b at p: positive on the inner side.
static int64_t edgeAt(const ScreenCorner& a, const ScreenCorner& b, int64_t px, int64_t py) {
  return (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
}

// Of two triangles sharing an edge exactly one owns its samples: the one whose edge runs this way.
static bool ownsEdgeSamples(const ScreenCorner& a, const ScreenCorner& b) {
  int64_t dx = b.x - a.x, dy = b.y - a.y;
  return dy < 0 || (dy == 0 && dx > 0);
}

static bool insideCut(const ViewFrame& frame, const double* world) {
  for (int q = 0; q < 3; ++q)
    if ((world[q] - frame.centre[q]) * frame.toEye[q] <= 0.0) return false;
  return true;
}

static void drawTriangle(const ViewFrame& frame, const ViewSettings& settings, const float* const* worlds,
                         ScreenCorner corners[3], const meshio::Colour& colour, SampleBuffers& buffers) {
  int64_t area = edgeAt(corners[0], corners[1], corners[2].x, corners[2].y);
  if (area == 0) return;
  int order[3] = {0, 1, 2};
  if (area < 0) std::swap(order[1], order[2]), area = -area;
  const ScreenCorner& a = corners[order[0]];
  const ScreenCorner& b = corners[order[1]];
  const ScreenCorner& c = corners[order[2]];
  int64_t minX = std::max<int64_t>(0, (std::min({a.x, b.x, c.x}) - kSubsample / 2) / kSubsample);
  int64_t maxX = std::min<int64_t>(frame.sampleWidth - 1, (std::max({a.x, b.x, c.x}) + kSubsample) / kSubsample);
  int64_t minY = std::max<int64_t>(0, (std::min({a.y, b.y, c.y}) - kSubsample / 2) / kSubsample);
  int64_t maxY = std::min<int64_t>(frame.sampleHeight - 1, (std::max({a.y, b.y, c.y}) + kSubsample) / kSubsample);
  bool ownsBC = ownsEdgeSamples(b, c), ownsCA = ownsEdgeSamples(c, a), ownsAB = ownsEdgeSamples(a, b);
  double inverseArea = 1.0 / double(area);
  for (int64_t sy = minY; sy <= maxY; ++sy) {
    int64_t py = sy * kSubsample + kSubsample / 2;
    for (int64_t sx = minX; sx <= maxX; ++sx) {
      int64_t px = sx * kSubsample + kSubsample / 2;
      int64_t weightA = edgeAt(b, c, px, py), weightB = edgeAt(c, a, px, py), weightC = edgeAt(a, b, px, py);
      if (weightA < 0 || weightB < 0 || weightC < 0) continue;
      if ((weightA == 0 && !ownsBC) || (weightB == 0 && !ownsCA) || (weightC == 0 && !ownsAB)) continue;
      double wa = double(weightA) * inverseArea, wb = double(weightB) * inverseArea,
             wc = double(weightC) * inverseArea;
      double depth = wa * a.depth + wb * b.depth + wc * c.depth;
      size_t sample = size_t(sy) * size_t(frame.sampleWidth) + size_t(sx);
      if (!(float(depth) > buffers.depth[sample])) continue;
      if (settings.cutOctant) {
        double world[3];
        for (int q = 0; q < 3; ++q)
          world[q] = wa * worlds[order[0]][q] + wb * worlds[order[1]][q] + wc * worlds[order[2]][q];
        if (insideCut(frame, world)) continue;
      }
      buffers.depth[sample] = float(depth);
      double shade = wa * a.shade + wb * b.shade + wc * c.shade;
      buffers.rgb[sample * 3] = uint8_t(std::lround(255.0 * colour.red * shade));
      buffers.rgb[sample * 3 + 1] = uint8_t(std::lround(255.0 * colour.green * shade));
      buffers.rgb[sample * 3 + 2] = uint8_t(std::lround(255.0 * colour.blue * shade));
    }
  }
}

static void drawMesh(const ViewFrame& frame, const ViewSettings& settings, const ViewMesh& view,
                     SampleBuffers& buffers) {
  const meshio::IndexedMesh& mesh = *view.mesh;
  for (size_t t = 0; t + 2 < mesh.corners.size(); t += 3) {
    ScreenCorner corners[3];
    const float* worlds[3];
    for (int corner = 0; corner < 3; ++corner) {
      size_t v = size_t(mesh.corners[t + size_t(corner)]) * 3;
      const float* p = &mesh.positions[v];
      worlds[corner] = p;
      double offset[3] = {p[0] - frame.centre[0], p[1] - frame.centre[1], p[2] - frame.centre[2]};
      double x = frame.sampleWidth / 2.0 + (dot(offset, frame.right) - frame.midRight) * frame.scale;
      double y = frame.sampleHeight / 2.0 - (dot(offset, frame.up) - frame.midUp) * frame.scale;
      corners[corner].x = std::llround(x * double(kSubsample));
      corners[corner].y = std::llround(y * double(kSubsample));
      corners[corner].depth = dot(offset, frame.toEye);
    }
    // With y down, a negative area is a triangle seen from its front (counter-clockwise on the
    // screen); from the back the normals are turned toward the eye, so both sides are lit.
    int64_t area = edgeAt(corners[0], corners[1], corners[2].x, corners[2].y);
    double side = area < 0 ? 1.0 : -1.0;
    for (int corner = 0; corner < 3; ++corner) {
      const float* n = &mesh.normals[size_t(mesh.corners[t + size_t(corner)]) * 3];
      double normal[3] = {n[0], n[1], n[2]};
      double inView[3] = {side * dot(normal, frame.right), side * dot(normal, frame.up),
                          side * dot(normal, frame.toEye)};
      corners[corner].shade = kAmbient + kDiffuse * std::max(0.0, dot(inView, kLightInView)) +
                              kFill * std::max(0.0, inView[2]);
    }
    drawTriangle(frame, settings, worlds, corners, view.colour, buffers);
  }
}

void RenderMeshes(const std::vector<ViewMesh>& meshes, const ViewSettings& settings, Picture& picture) {
  ViewFrame frame = makeFrame(meshes, settings);
  size_t sampleCount = size_t(frame.sampleWidth) * size_t(frame.sampleHeight);
  SampleBuffers buffers;
  buffers.depth.assign(sampleCount, -std::numeric_limits<float>::infinity());
  buffers.rgb.resize(sampleCount * 3);
  for (size_t sample = 0; sample < sampleCount; ++sample) std::copy_n(kBackground, 3, &buffers.rgb[sample * 3]);
  for (const ViewMesh& view : meshes) drawMesh(frame, settings, view, buffers);

  picture.width = settings.width;
  picture.height = settings.height;
  picture.rgb.assign(size_t(settings.width) * size_t(settings.height) * 3, 0);
  for (int y = 0; y < settings.height; ++y)
    for (int x = 0; x < settings.width; ++x)
      for (int q = 0; q < 3; ++q) {
        int sum = 0;
        for (int dy = 0; dy < kSamplesPerPixel; ++dy)
          for (int dx = 0; dx < kSamplesPerPixel; ++dx)
            sum += buffers.rgb[((size_t(y) * kSamplesPerPixel + size_t(dy)) * size_t(frame.sampleWidth) +
                                size_t(x) * kSamplesPerPixel + size_t(dx)) * 3 + size_t(q)];
        constexpr int kSampleCount = kSamplesPerPixel * kSamplesPerPixel;
        picture.rgb[(size_t(y) * size_t(settings.width) + size_t(x)) * 3 + size_t(q)] =
            uint8_t((sum + kSampleCount / 2) / kSampleCount);
      }
}

}  // namespace meshview

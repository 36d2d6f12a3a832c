// Rasterisation on a grid of samples twice as fine as the picture in each direction, averaged
// down. Corners are snapped to sixteenths of a sample and the edge tests are exact integer
// arithmetic with a top-left rule, so neighbouring triangles leave no gap and cover no sample
// twice, and the result does not depend on the order of floating-point steps. The picture is
// drawn in bands of sample rows, one thread a band, so only a few bands of samples are held.
#include "view/raster.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numbers>

#include "meshio/parallel_tasks.h"
#include "platform/platform.h"

namespace meshview {

namespace {

constexpr int kSamplesPerPixel = 2;     // per direction
constexpr int64_t kSubsample = 16;      // fixed-point steps per sample
constexpr double kFitShare = 0.9;       // the surface's extent takes this share of the picture
constexpr double kAmbient = 0.2;
constexpr double kDiffuse = 0.65;       // the light from the upper left
constexpr double kFill = 0.15;          // a weak light from the eye, so no lit side is black
constexpr int64_t kNarrowSamples = 8;
// The samples of all bands held at once (7 bytes each): 64 MiB, whatever the picture's size.
constexpr int64_t kHeldSamples = (int64_t(64) << 20) / 7;
constexpr int64_t kBandsPerThread = 3;
constexpr size_t kVerticesPerTask = size_t(1) << 16;

struct ViewFrame {
  double right[3], up[3], toEye[3];
  double centre[3];
  double midRight = 0.0, midUp = 0.0;   // the middle of the surface's extent in the view plane
  double scale = 1.0;                   // samples per unit
  int sampleWidth = 0, sampleHeight = 0;
};

// The samples of a band of rows [firstRow, endRow) across the whole width.
struct SampleBand {
  int64_t firstRow = 0, endRow = 0;
  std::vector<float> depth;             // toward the eye; larger is nearer
  std::vector<uint8_t> rgb;
};

struct ScreenVertex {
  int64_t x, y;                         // fixed point, y down
  double depth;
};

using ScreenVertices = std::vector<ScreenVertex>;

// The triangles of one mesh that touch each band, in triangle order: band b's are
// triangles[start[b]] up to triangles[start[b + 1]]; empty when the picture is one band.
struct BandLists {
  std::vector<int64_t> start;
  std::vector<uint32_t> triangles;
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

// The columns of sample row py where all three edge tests can pass, cut to [low, high]: an edge
// with a sloping screen direction passes on one side of the column where its function is zero.
// The bound is widened by a column either way, so rounding never loses a sample: the exact tests
// still decide each sample of the span.
static bool rowSpan(const ScreenCorner* const* edges, int64_t py, int64_t& low, int64_t& high) {
  for (int edge = 0; edge < 3; ++edge) {
    const ScreenCorner& a = *edges[edge];
    const ScreenCorner& b = *edges[(edge + 1) % 3];
    int64_t dy = b.y - a.y;
    int64_t constant = (b.x - a.x) * (py - a.y) + dy * a.x;   // the edge function is constant - dy * px
    if (dy == 0) {
      if (constant < 0) return false;
      continue;
    }
    double column = (double(constant) / double(dy) - double(kSubsample / 2)) / double(kSubsample);
    column = std::clamp(column, double(low) - 2.0, double(high) + 2.0);
    if (dy > 0)
      high = std::min(high, int64_t(std::floor(column)) + 1);
    else
      low = std::max(low, int64_t(std::ceil(column)) - 1);
  }
  return low <= high;
}

// Draws one triangle into the band's samples: only its rows inside the band, and on each row
// only the span its edges leave, so the work follows the samples it covers.
static void drawTriangle(const ViewFrame& frame, const ViewSettings& settings, const float* const* worlds,
                         ScreenCorner corners[3], const meshio::Colour& colour, SampleBand& band) {
  int64_t area = edgeAt(corners[0], corners[1], corners[2].x, corners[2].y);
  if (area == 0) return;
  int order[3] = {0, 1, 2};
  if (area < 0) std::swap(order[1], order[2]), area = -area;
  const ScreenCorner& a = corners[order[0]];
  const ScreenCorner& b = corners[order[1]];
  const ScreenCorner& c = corners[order[2]];
  int64_t minX = std::max<int64_t>(0, (std::min({a.x, b.x, c.x}) - kSubsample / 2) / kSubsample);
  int64_t maxX = std::min<int64_t>(frame.sampleWidth - 1, (std::max({a.x, b.x, c.x}) + kSubsample) / kSubsample);
  int64_t minY = std::max<int64_t>(band.firstRow, (std::min({a.y, b.y, c.y}) - kSubsample / 2) / kSubsample);
  int64_t maxY = std::min<int64_t>(band.endRow - 1, (std::max({a.y, b.y, c.y}) + kSubsample) / kSubsample);
  bool ownsBC = ownsEdgeSamples(b, c), ownsCA = ownsEdgeSamples(c, a), ownsAB = ownsEdgeSamples(a, b);
  const ScreenCorner* edges[3] = {&a, &b, &c};
  double inverseArea = 1.0 / double(area);
  for (int64_t sy = minY; sy <= maxY; ++sy) {
    int64_t py = sy * kSubsample + kSubsample / 2;
    int64_t low = minX, high = maxX;
    // A narrow triangle is cheaper to test sample by sample than to bound row by row.
    if (maxX - minX > kNarrowSamples && !rowSpan(edges, py, low, high)) continue;
    for (int64_t sx = low; sx <= high; ++sx) {
      int64_t px = sx * kSubsample + kSubsample / 2;
      int64_t weightA = edgeAt(b, c, px, py), weightB = edgeAt(c, a, px, py), weightC = edgeAt(a, b, px, py);
      if (weightA < 0 || weightB < 0 || weightC < 0) continue;
      if ((weightA == 0 && !ownsBC) || (weightB == 0 && !ownsCA) || (weightC == 0 && !ownsAB)) continue;
      double wa = double(weightA) * inverseArea, wb = double(weightB) * inverseArea,
             wc = double(weightC) * inverseArea;
      double depth = wa * a.depth + wb * b.depth + wc * c.depth;
      size_t sample = size_t(sy - band.firstRow) * size_t(frame.sampleWidth) + size_t(sx);
      if (!(float(depth) > band.depth[sample])) continue;
      if (settings.cutOctant) {
        double world[3];
        for (int q = 0; q < 3; ++q)
          world[q] = wa * worlds[order[0]][q] + wb * worlds[order[1]][q] + wc * worlds[order[2]][q];
        if (insideCut(frame, world)) continue;
      }
      band.depth[sample] = float(depth);
      double shade = wa * a.shade + wb * b.shade + wc * c.shade;
      band.rgb[sample * 3] = uint8_t(std::lround(255.0 * colour.red * shade));
      band.rgb[sample * 3 + 1] = uint8_t(std::lround(255.0 * colour.green * shade));
      band.rgb[sample * 3 + 2] = uint8_t(std::lround(255.0 * colour.blue * shade));
    }
  }
}

// Where each vertex of a mesh lands on the sample grid, in the fixed point of the edge tests.
static void projectVertices(const ViewFrame& frame, const meshio::IndexedMesh& mesh, int threadCount,
                            ScreenVertices& screen) {
  size_t vertexCount = mesh.positions.size() / 3;
  screen.resize(vertexCount);
  meshio::ForEachTask(threadCount, int64_t((vertexCount + kVerticesPerTask - 1) / kVerticesPerTask),
                      [&](int64_t task, int) {
    size_t end = std::min(vertexCount, size_t(task + 1) * kVerticesPerTask);
    for (size_t v = size_t(task) * kVerticesPerTask; v < end; ++v) {
      const float* p = &mesh.positions[v * 3];
      double offset[3] = {p[0] - frame.centre[0], p[1] - frame.centre[1], p[2] - frame.centre[2]};
      double x = frame.sampleWidth / 2.0 + (dot(offset, frame.right) - frame.midRight) * frame.scale;
      double y = frame.sampleHeight / 2.0 - (dot(offset, frame.up) - frame.midUp) * frame.scale;
      screen[v].x = std::llround(x * double(kSubsample));
      screen[v].y = std::llround(y * double(kSubsample));
      screen[v].depth = dot(offset, frame.toEye);
    }
  });
}

// The bands a triangle's rows of samples touch, as drawTriangle bounds them.
static void bandsOf(const ScreenVertices& screen, const uint32_t* corners, int64_t bandRows, int64_t bandCount,
                    int64_t& first, int64_t& last) {
  int64_t low = std::min({screen[corners[0]].y, screen[corners[1]].y, screen[corners[2]].y});
  int64_t high = std::max({screen[corners[0]].y, screen[corners[1]].y, screen[corners[2]].y});
  first = std::max<int64_t>(0, (low - kSubsample / 2) / kSubsample) / bandRows;
  last = std::min<int64_t>(bandCount - 1, std::max<int64_t>(0, (high + kSubsample) / kSubsample) / bandRows);
}

// Sorts a mesh's triangles into the bands they touch, each band's list in triangle order, the
// triangles cut into a few chunks counted and filled on the threads.
static void sortIntoBands(const ScreenVertices& screen, const meshio::IndexedMesh& mesh, int64_t bandRows,
                          int64_t bandCount, int threadCount, BandLists& lists) {
  int64_t triangleCount = int64_t(mesh.corners.size() / 3);
  int64_t chunkCount = std::max<int64_t>(1, std::min<int64_t>(int64_t(threadCount) * 4, triangleCount / 4096));
  std::vector<int64_t> counts(size_t(chunkCount * bandCount), 0);
  auto chunkRange = [&](int64_t chunk, int64_t& begin, int64_t& end) {
    begin = triangleCount * chunk / chunkCount, end = triangleCount * (chunk + 1) / chunkCount;
  };
  meshio::ForEachTask(threadCount, chunkCount, [&](int64_t chunk, int) {
    int64_t begin, end, first, last;
    chunkRange(chunk, begin, end);
    int64_t* chunkCounts = &counts[size_t(chunk * bandCount)];
    for (int64_t t = begin; t < end; ++t) {
      bandsOf(screen, &mesh.corners[size_t(t) * 3], bandRows, bandCount, first, last);
      for (int64_t b = first; b <= last; ++b) ++chunkCounts[b];
    }
  });
  // Band by band, chunk by chunk: the running sum is where each chunk's part of a band starts.
  lists.start.assign(size_t(bandCount) + 1, 0);
  int64_t total = 0;
  for (int64_t b = 0; b < bandCount; ++b) {
    lists.start[size_t(b)] = total;
    for (int64_t chunk = 0; chunk < chunkCount; ++chunk) {
      int64_t count = counts[size_t(chunk * bandCount + b)];
      counts[size_t(chunk * bandCount + b)] = total;
      total += count;
    }
  }
  lists.start[size_t(bandCount)] = total;
  lists.triangles.resize(size_t(total));
  meshio::ForEachTask(threadCount, chunkCount, [&](int64_t chunk, int) {
    int64_t begin, end, first, last;
    chunkRange(chunk, begin, end);
    int64_t* next = &counts[size_t(chunk * bandCount)];
    for (int64_t t = begin; t < end; ++t) {
      bandsOf(screen, &mesh.corners[size_t(t) * 3], bandRows, bandCount, first, last);
      for (int64_t b = first; b <= last; ++b) lists.triangles[size_t(next[b]++)] = uint32_t(t);
    }
  });
}

static void drawBand(const ViewFrame& frame, const ViewSettings& settings, const ViewMesh& view,
                     const ScreenVertices& screen, const BandLists& lists, int64_t bandIndex, SampleBand& band) {
  const meshio::IndexedMesh& mesh = *view.mesh;
  // Without lists (a single band) every triangle is the band's.
  bool all = lists.start.empty();
  int64_t first = all ? 0 : lists.start[size_t(bandIndex)];
  int64_t end = all ? int64_t(mesh.corners.size() / 3) : lists.start[size_t(bandIndex) + 1];
  for (int64_t entry = first; entry < end; ++entry) {
    size_t t = size_t(all ? uint32_t(entry) : lists.triangles[size_t(entry)]) * 3;
    ScreenCorner corners[3];
    const float* worlds[3];
    for (int corner = 0; corner < 3; ++corner) {
      uint32_t v = mesh.corners[t + size_t(corner)];
      worlds[corner] = &mesh.positions[size_t(v) * 3];
      corners[corner].x = screen[v].x;
      corners[corner].y = screen[v].y;
      corners[corner].depth = screen[v].depth;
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
    drawTriangle(frame, settings, worlds, corners, view.colour, band);
  }
}

// Averages the band's samples down into its rows of pixels.
static void resolveBand(const ViewFrame& frame, const SampleBand& band, Picture& picture) {
  constexpr int kSampleCount = kSamplesPerPixel * kSamplesPerPixel;
  for (int64_t y = band.firstRow / kSamplesPerPixel; y < band.endRow / kSamplesPerPixel; ++y)
    for (int x = 0; x < picture.width; ++x)
      for (int q = 0; q < 3; ++q) {
        int sum = 0;
        for (int dy = 0; dy < kSamplesPerPixel; ++dy)
          for (int dx = 0; dx < kSamplesPerPixel; ++dx)
            sum += band.rgb[((size_t(y) * kSamplesPerPixel + size_t(dy) - size_t(band.firstRow)) *
                                 size_t(frame.sampleWidth) +
                             size_t(x) * kSamplesPerPixel + size_t(dx)) * 3 + size_t(q)];
        picture.rgb[(size_t(y) * size_t(picture.width) + size_t(x)) * 3 + size_t(q)] =
            uint8_t((sum + kSampleCount / 2) / kSampleCount);
      }
}

int RenderMeshes(const std::vector<ViewMesh>& meshes, const ViewSettings& settings, Picture& picture,
                 std::string& failure) {
  // The arrays that follow the meshes and the picture report a shortage as an exception; it ends
  // here, as the reason of a refusal.
  try {
    ViewFrame frame = makeFrame(meshes, settings);
    int threadCount = settings.threadCount > 0 ? settings.threadCount : platform::UsableCpuCount();
    // Bands of whole pixel rows: a few per thread to share the work out, and no larger than the
    // samples held at once allow. One thread draws a picture of the usual size as one band, in
    // the triangles' own order, which keeps their vertices in the caches.
    int64_t wanted = threadCount == 1 ? 1 : int64_t(threadCount) * kBandsPerThread;
    int64_t bandRows = (frame.sampleHeight + wanted - 1) / wanted;
    bandRows = std::min(bandRows, kHeldSamples / int64_t(threadCount) / frame.sampleWidth);
    bandRows = std::max<int64_t>(kSamplesPerPixel, (bandRows + kSamplesPerPixel - 1) / kSamplesPerPixel * kSamplesPerPixel);
    int64_t bandCount = (frame.sampleHeight + bandRows - 1) / bandRows;
    std::vector<ScreenVertices> screens(meshes.size());
    std::vector<BandLists> lists(meshes.size());
    for (size_t m = 0; m < meshes.size(); ++m) {
      projectVertices(frame, *meshes[m].mesh, threadCount, screens[m]);
      if (bandCount > 1) sortIntoBands(screens[m], *meshes[m].mesh, bandRows, bandCount, threadCount, lists[m]);
    }
    picture.width = settings.width;
    picture.height = settings.height;
    picture.rgb.assign(size_t(settings.width) * size_t(settings.height) * 3, 0);
    threadCount = int(std::min<int64_t>(threadCount, bandCount));
    std::vector<SampleBand> bands(static_cast<size_t>(threadCount));
    for (SampleBand& band : bands) {
      band.depth.resize(size_t(bandRows * frame.sampleWidth));
      band.rgb.resize(size_t(bandRows * frame.sampleWidth) * 3);
    }
    // Each band is drawn by one thread, mesh by mesh and triangle by triangle, so every sample
    // sees the triangles in the order one thread drawing the whole picture gives them.
    meshio::ForEachTask(threadCount, bandCount, [&](int64_t bandIndex, int worker) {
      SampleBand& band = bands[size_t(worker)];
      band.firstRow = bandIndex * bandRows;
      band.endRow = std::min<int64_t>(frame.sampleHeight, band.firstRow + bandRows);
      std::fill(band.depth.begin(), band.depth.end(), -std::numeric_limits<float>::infinity());
      for (size_t sample = 0; sample < band.depth.size(); ++sample) std::copy_n(kBackground, 3, &band.rgb[sample * 3]);
      for (size_t m = 0; m < meshes.size(); ++m) drawBand(frame, settings, meshes[m], screens[m], lists[m], bandIndex, band);
      resolveBand(frame, band, picture);
    });
  } catch (const std::bad_alloc&) {
    picture = Picture{};
    failure = "not enough memory to draw a picture of " + std::to_string(settings.width) + " x " +
              std::to_string(settings.height) + " pixels";
    return 1;
  }
  return 0;
}

}  // namespace meshview

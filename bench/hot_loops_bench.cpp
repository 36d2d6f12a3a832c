// Micro-benchmarks of the run's three hot loops on generated data: free-form value records read
// from a file, vertex records rendered into a unit's buffer and written out, and the cell sweep
// over an in-memory grid with the shipped case table and a counting sink, with the counting pass
// over slabs beside it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "conversion/cell_sweep.h"
#include "conversion/field_grid.h"
#include "conversion/input_tables.h"
#include "conversion/mesh_writer.h"
#include "field_generator.h"
#include "platform/platform.h"
#include "support/field_record_renderer.h"
#include "textio/field_records.h"
#include "textio/free_form_reader.h"
#include "textio/units.h"

namespace {

constexpr int32_t kBenchUnit = 50;
constexpr int32_t kMeshUnit = 1;

// The benchmarks' units, as one run holds them, kept to the end of the process.
struct BenchRun {
  ConsoleState console;
  Units units;
  BenchRun() { units.console = &console; }
};
Units& units = (new BenchRun)->units;

// A private folder for the generated files: under $ISOMESH_BENCH_TMP, or /dev/shm when it
// exists (the disk stays out of the figures), else /tmp. It is the current directory while the
// benchmarks run, so the case table loads from it as in a run.
struct WorkFolder {
  std::string path;
  WorkFolder() {
    const char* base = std::getenv("ISOMESH_BENCH_TMP");
    std::string root = base != nullptr ? base : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = root + "/isomesh-bench-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) std::abort();
    path = name.data();
    std::error_code failed;
    std::filesystem::copy_file(ISOMESH_SOURCE_DIR "/data/matcon.dat", path + "/matcon.dat", failed);
    if (failed || chdir(path.c_str()) != 0) std::abort();
  }
  ~WorkFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

WorkFolder& Folder() {
  static WorkFolder folder;
  return folder;
}

struct FileEmit {
  std::FILE* file;
  bool operator()(const char* bytes, size_t byteCount) const {
    return std::fwrite(bytes, 1, byteCount, file) == byteCount;
  }
};

// A generated field file of n³ values in the work folder; returns its name (made once per n).
std::string FieldFile(fieldgen::FieldShape shape, int32_t n, int64_t& byteCount) {
  fieldgen::FieldRequest request;
  request.shape = shape;
  request.pointsPerAxis = n;
  request.fieldFileName = Folder().path + "/" + fieldgen::ShapeName(shape) + "-" +
                          std::to_string(n) + ".txt";
  std::FILE* file = std::fopen(request.fieldFileName.c_str(), "rb");
  if (file == nullptr) {
    file = std::fopen(request.fieldFileName.c_str(), "wb");
    FileEmit emit{file};
    if (file == nullptr || !fieldgen::WriteFieldFile(request, fieldgen::kDefaultBlockBytes, emit))
      std::abort();
    std::fclose(file);
    file = std::fopen(request.fieldFileName.c_str(), "rb");
  }
  std::fseek(file, 0, SEEK_END);
  byteCount = std::ftell(file);
  std::fclose(file);
  return request.fieldFileName;
}

// Reads the header and every value record of a generated field: with range(1) = 1 the way the
// field loader does (readRealRecords, the plain records scanned straight from the buffer), with 0
// as separate statements of begin, readReal and finish (the general path alone).
void BM_ReadValueRecords(benchmark::State& state) {
  const bool batched = state.range(1) != 0;
  const int32_t n = int32_t(state.range(0));
  int64_t byteCount = 0;
  std::string name = FieldFile(fieldgen::FieldShape::Sphere, n, byteCount);
  const int64_t valueCount = int64_t(n) * n * n;
  std::vector<float> values(static_cast<size_t>(valueCount));
  float checksum = 0;
  for (auto _ : state) {
    if (OpenUnit(units, kBenchUnit, name.c_str(), OpenStatus::Old) != 0) return state.SkipWithError("open");
    FreeFormRead statement;
    int32_t np = 0;
    float header = 0;
    bool ok = begin(units, statement, kBenchUnit) == 0 && readInteger(statement, np) == 0 &&
              finish(statement) == 0;
    for (int record = 0; ok && record < 3; ++record)
      ok = begin(units, statement, kBenchUnit) == 0 && (record == 2 || readReal(statement, header) == 0) &&
           finish(statement) == 0;
    if (batched) {
      ok = ok && readRealRecords(units, statement, kBenchUnit, values.data(), valueCount) == 0;
    } else {
      for (int64_t index = 0; ok && index < valueCount; ++index) {
        ok = begin(units, statement, kBenchUnit) == 0 && readReal(statement, values[size_t(index)]) == 0 &&
             finish(statement) == 0;
      }
    }
    if (CloseUnit(units, kBenchUnit) != 0 || !ok) return state.SkipWithError("read");
    checksum += values[size_t(valueCount / 2)];
    benchmark::DoNotOptimize(checksum);
  }
  state.SetItemsProcessed(state.iterations() * valueCount);
  state.SetBytesProcessed(state.iterations() * byteCount);
}
BENCHMARK(BM_ReadValueRecords)->Args({128, 0})->Args({128, 1})->Unit(benchmark::kMillisecond);

// Coordinates spread over [-1, 1] like a mesh's vertices, so every width of number occurs.
std::vector<float> VertexCoordinates(size_t count) {
  std::vector<float> coordinates(count);
  for (size_t index = 0; index < count; ++index)
    coordinates[index] = float(double(fieldgen::MixIndex(index) >> 40) * 0x1p-23 - 1.0);
  return coordinates;
}

constexpr int64_t kVerticesPerFile = 1 << 20;

// Vertex records through the mesh writer's sink into one level's file: rendering, the unit's
// buffer and one write call per full buffer. Arg 0 puts the file in the work folder, arg 1 on
// /tmp (a disk file system, where a write call costs more).
void BM_AppendVertexRecords(benchmark::State& state) {
  std::string folder = state.range(0) == 0 ? Folder().path : std::string("/tmp");
  std::string name = folder + "/isomesh-bench-vertices-" + std::to_string(getpid()) + ".msh";
  std::vector<float> coordinates = VertexCoordinates(3 * kVerticesPerFile + 2);
  for (auto _ : state) {
    if (OpenUnit(units, kMeshUnit, name.c_str(), OpenStatus::Replace) != 0) return state.SkipWithError("open");
    for (int64_t vertex = 1; vertex <= kVerticesPerFile; ++vertex) {
      const float* xyz = &coordinates[size_t(3 * (vertex - 1))];
      if (AppendVertex(units, kMeshUnit, vertex, xyz[0], xyz[1], xyz[2]) != 0)
        return state.SkipWithError("write");
    }
    if (CloseUnit(units, kMeshUnit) != 0) return state.SkipWithError("close");
  }
  std::remove(name.c_str());
  state.SetItemsProcessed(state.iterations() * kVerticesPerFile);
  state.SetBytesProcessed(state.iterations() * kVerticesPerFile * (kVertexRecordColumns + 2));
}
BENCHMARK(BM_AppendVertexRecords)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The elements section of a level's file for 3 · 2^20 vertices: 2^20 triangle records written
// by FinishMeshFile, the closing of the unit included.
void BM_FinishMeshFileTriangles(benchmark::State& state) {
  Folder();   // the current directory: a level's name holds no folder
  char meshName[kNameCharacters];
  std::memset(meshName, ' ', sizeof meshName);
  std::memcpy(meshName, "triangles.msh", 13);
  for (auto _ : state) {
    if (OpenMeshFile(units, kMeshUnit, meshName) != 0) return state.SkipWithError("open");
    if (FinishMeshFile(units, kMeshUnit, 3 * kVerticesPerFile, ParallelPlan{}) != 0) return state.SkipWithError("finish");
  }
  state.SetItemsProcessed(state.iterations() * kVerticesPerFile);
  state.SetBytesProcessed(state.iterations() * kVerticesPerFile * (kTriangleRecordColumns + 2));
}
BENCHMARK(BM_FinishMeshFileTriangles)->Unit(benchmark::kMillisecond);

// The same records through the general fixed-column writer with the vertex layout.
void BM_WriteFieldRecordVertices(benchmark::State& state) {
  std::string name = Folder().path + "/field-records.msh";
  std::vector<float> coordinates = VertexCoordinates(3 * kVerticesPerFile + 2);
  const int fieldCount = int(sizeof kVertexRecordFields / sizeof kVertexRecordFields[0]);
  for (auto _ : state) {
    if (OpenUnit(units, kMeshUnit, name.c_str(), OpenStatus::Replace) != 0) return state.SkipWithError("open");
    for (int64_t vertex = 1; vertex <= kVerticesPerFile; ++vertex) {
      const float* xyz = &coordinates[size_t(3 * (vertex - 1))];
      FieldValue values[4];
      values[0].integer = vertex;
      values[1].real = xyz[0];
      values[2].real = xyz[1];
      values[3].real = xyz[2];
      if (WriteFieldRecord(units, kMeshUnit, kVertexRecordFields, fieldCount, values) != 0)
        return state.SkipWithError("write");
    }
    if (CloseUnit(units, kMeshUnit) != 0) return state.SkipWithError("close");
  }
  state.SetItemsProcessed(state.iterations() * kVerticesPerFile);
}
BENCHMARK(BM_WriteFieldRecordVertices)->Unit(benchmark::kMillisecond);

// One full 8192-byte unit buffer written at the end of a growing file, at its offset, as a mesh
// unit writes it. range(0): 0 the work folder, 1 /tmp; range(1): bytes per write, the unit's
// 8192 or a larger block for comparison. The file is cut back every 64 MiB.
void BM_WriteCallPerBuffer(benchmark::State& state) {
  std::string folder = state.range(0) == 0 ? Folder().path : std::string("/tmp");
  std::string name = folder + "/isomesh-bench-writes-" + std::to_string(getpid()) + ".bin";
  platform::File file = platform::kNoFile;
  platform::OpenFailure failure = platform::OpenFailure::None;
  if (platform::OpenFile(name.c_str(), false, file, failure) != 0) return state.SkipWithError("open");
  std::vector<unsigned char> buffer(static_cast<size_t>(state.range(1)), 'x');
  int64_t written = 0;
  for (auto _ : state) {
    if (written == (int64_t(64) << 20)) {
      state.PauseTiming();
      if (platform::Truncate(file, 0) != 0) return state.SkipWithError("truncate");
      written = 0;
      state.ResumeTiming();
    }
    if (platform::WriteAt(file, written, buffer.data(), buffer.size()) != 0)
      return state.SkipWithError("write");
    written += int64_t(buffer.size());
  }
  if (platform::Close(file) != 0) state.SkipWithError("close");
  std::remove(name.c_str());
  state.SetBytesProcessed(state.iterations() * int64_t(buffer.size()));
}
BENCHMARK(BM_WriteCallPerBuffer)
    ->ArgNames({"tmp", "bytes"})
    ->Args({0, int64_t(kWriteBufferBytes)})
    ->Args({1, int64_t(kWriteBufferBytes)})
    ->Args({1, 65536});

// An in-memory n³ grid of one of the generated shapes, built as the field loader builds it.
struct MemoryGrid {
  ScalarGrid grid;
  std::vector<float> axis, values;
  MemoryGrid(fieldgen::FieldShape shape, int32_t n) {
    fieldgen::Spacing spacing;
    if (!fieldgen::ChooseSpacing(n, spacing)) std::abort();
    axis.resize(3 * size_t(n));
    fieldgen::AxisCoordinates(spacing.h, n, axis.data());
    fieldgen::AxisCoordinates(spacing.h, n, axis.data() + n);
    fieldgen::AxisCoordinates(spacing.h, n, axis.data() + 2 * n);
    // The values as the reader would store them: the generator's text read back.
    values.resize(size_t(n) * n * n);
    const double w = 4.0 * 3.14159265358979323846;
    size_t index = 0;
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = 0; j < n; ++j)
        for (int32_t k = 0; k < n; ++k, ++index) {
          double x = axis[i], y = axis[j], z = axis[k];
          double value = 0;
          switch (shape) {
            case fieldgen::FieldShape::Sphere: value = std::sqrt(x * x + y * y + z * z); break;
            case fieldgen::FieldShape::Gyroid:
              value = std::sin(w * x) * std::cos(w * y) + std::sin(w * y) * std::cos(w * z) +
                      std::sin(w * z) * std::cos(w * x);
              break;
            case fieldgen::FieldShape::Noise:
              value = double(fieldgen::MixIndex(index) >> 40) * 0x1p-24;
              break;
          }
          char text[fieldgen::kMaxNumberBytes];
          size_t length = fieldgen::FormatSignificant(value, fieldgen::kValueDigits, text);
          values[index] = fieldgen::ReadAsFieldValue(text, length);
        }
    grid.NP = n * n * n;
    grid.nx = grid.ny = grid.nz = n;
    grid.x = axis.data();
    grid.y = axis.data() + n;
    grid.z = axis.data() + 2 * n;
    grid.f = values.data();
    grid.valueCapacity = grid.NP;
  }
};

struct VertexCounter {
  int64_t count = 0;
  int operator()(int32_t, int64_t, float x, float y, float z) {
    ++count;
    benchmark::DoNotOptimize(x + y + z);
    return 0;
  }
};

// The shipped case table, the edge table, a 128³ grid of a shape and its levels spread as
// isomesh-field spreads them: what a sweep benchmark of range(0) = shape (0 sphere, 1 gyroid,
// 2 noise) and range(1) levels works on.
struct SweepInputs {
  static constexpr int32_t kPointsPerAxis = 128;
  const ScalarGrid* grid = nullptr;
  const CaseTable* table = nullptr;
  const EdgeEnds* edges = nullptr;
  std::vector<float> levelValues;
  std::vector<int64_t> counters;
  std::unique_ptr<char[][kNameCharacters]> names;
  LevelList levels;

  explicit SweepInputs(const benchmark::State& state) {
    static CaseTable caseTable;
    static EdgeEnds edgeEnds;
    static bool loaded = false;
    if (!loaded) {
      Folder();
      Failure failure;
      if (LoadCaseTable(units, caseTable, failure) != 0) std::abort();
      FillEdgeEnds(edgeEnds);
      loaded = true;
    }
    table = &caseTable;
    edges = &edgeEnds;
    const auto shape = static_cast<fieldgen::FieldShape>(state.range(0));
    static MemoryGrid* grids[3] = {};
    if (grids[state.range(0)] == nullptr)
      grids[state.range(0)] = new MemoryGrid(shape, kPointsPerAxis);
    grid = &grids[state.range(0)]->grid;

    const int32_t levelCount = int32_t(state.range(1));
    levelValues.resize(size_t(levelCount));
    counters.resize(size_t(levelCount));
    names.reset(new char[levelCount][kNameCharacters]);
    for (int32_t levelNumber = 1; levelNumber <= levelCount; ++levelNumber)
      levelValues[size_t(levelNumber - 1)] =
          float(fieldgen::LevelValue(shape, levelCount, levelNumber));
    levels.count = levelCount;
    levels.values = levelValues.data();
    levels.names = names.get();
    levels.vertexCounters = counters.data();
  }
  int64_t cellCount() const {
    const int64_t layerCount = kPointsPerAxis - 1;
    return layerCount * layerCount * layerCount;
  }
};

// Cells swept per second by CellSweep, with a sink that only counts.
void BM_CellSweep(benchmark::State& state) {
  SweepInputs inputs(state);
  int64_t vertexCount = 0;
  for (auto _ : state) {
    VertexCounter counter;
    int32_t failedLevel = 0;
    if (CellSweep(*inputs.grid, *inputs.table, *inputs.edges, inputs.levels, counter,
                  failedLevel) != 0)
      return state.SkipWithError("sweep");
    vertexCount = counter.count;
  }
  state.SetItemsProcessed(state.iterations() * inputs.cellCount());
  state.counters["vertices"] = double(vertexCount);
  state.counters["vertices/s"] =
      benchmark::Counter(double(vertexCount) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CellSweep)
    ->ArgNames({"shape", "levels"})
    ->Args({0, 1})
    ->Args({0, 8})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Unit(benchmark::kMillisecond);

// The counting pass a parallel sweep makes to number its slabs: CountRowVertices over the
// whole grid in range(2) slabs of rows, against the sweep above.
void BM_CountSlabVertices(benchmark::State& state) {
  SweepInputs inputs(state);
  const int64_t slabCount = state.range(2);
  const int64_t rowCount = CellRowCount(*inputs.grid);
  std::vector<int64_t> vertexCounts(inputs.levelValues.size());
  for (auto _ : state) {
    std::fill(vertexCounts.begin(), vertexCounts.end(), 0);
    for (int64_t slab = 0; slab < slabCount; ++slab)
      CountRowVertices(*inputs.grid, *inputs.table, *inputs.edges, inputs.levels,
                       rowCount * slab / slabCount, rowCount * (slab + 1) / slabCount,
                       vertexCounts.data());
    benchmark::DoNotOptimize(vertexCounts.data());
  }
  state.SetItemsProcessed(state.iterations() * inputs.cellCount());
  state.counters["vertices"] = double(vertexCounts.empty() ? 0 : vertexCounts[0]);
}
BENCHMARK(BM_CountSlabVertices)
    ->ArgNames({"shape", "levels", "slabs"})
    ->Args({0, 1, 1})
    ->Args({0, 8, 1})
    ->Args({1, 1, 1})
    ->Args({1, 1, 127})
    ->Args({2, 1, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// isomesh-import against the program's own loader: arrays with a distinct value at every point,
// in every format, type and storage order, imported and read back point for point.
#include <gtest/gtest.h>

#include <hdf5.h>
#include <nifti2_io.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "conversion/field_grid.h"
#include "conversion/run.h"
#include "import_test_files.h"
#include "support/scratch_dir.h"
#include "tool_harness.h"

namespace {

using toolstest::ToolRun;

// Runs the tool in the current folder, the scratch folder of the test.
ToolRun runTool(const std::string& tool, const std::vector<std::string>& arguments) {
  return toolstest::RunTool(tool, arguments, std::filesystem::current_path().string());
}

const std::string kImporter = std::string(ISOMESH_BINARY_DIR) + "/isomesh-import";
const std::string kGenerator = std::string(ISOMESH_BINARY_DIR) + "/isomesh-field";

using PointValue = std::function<double(int64_t i, int64_t j, int64_t k)>;

// Distinct at every point, and fractions whose shortest texts need many digits.
double fractionalValue(int64_t i, int64_t j, int64_t k) { return double(i * 1000 + j * 31 + k) / 7.0; }
// Distinct at every point of the small shapes, and held exactly by every integer type.
double integralValue(int64_t i, int64_t j, int64_t k) { return double(i * 40 + j * 6 + k) - 60; }

// Extents of the array's own axes i, j and k, in that order whatever the storage order is.
struct Shape {
  int64_t n[3];
  int64_t count() const { return n[0] * n[1] * n[2]; }
};

// The offset of element (i, j, k) in storage of that order.
int64_t storageIndex(const Shape& shape, bool columnMajor, int64_t i, int64_t j, int64_t k) {
  // For the shape 3 x 4 x 5, element (1, 2, 3) lies at (1 · 4 + 2) · 5 + 3 = 33 in row-major
  // storage, where k runs fastest, and at 1 + 3 · (2 + 4 · 3) = 43 in column-major storage, where
  // i does.
  return columnMajor ? i + shape.n[0] * (j + shape.n[1] * k) : (i * shape.n[1] + j) * shape.n[2] + k;
}

// Builds the array's raw bytes by asking value for each (i, j, k) and placing the element through
// storageIndex, so the same function of the indices describes the array in either order. value has
// to stay inside T's range: converting a double that T cannot hold is undefined for integer types.
template <typename T>
std::string encodeElements(const Shape& shape, bool columnMajor, bool bigEndian, const PointValue& value) {
  std::string bytes(size_t(shape.count()) * sizeof(T), '\0');
  for (int64_t i = 0; i < shape.n[0]; ++i)
    for (int64_t j = 0; j < shape.n[1]; ++j)
      for (int64_t k = 0; k < shape.n[2]; ++k) {
        T element = static_cast<T>(value(i, j, k));
        unsigned char word[sizeof(T)];
        std::memcpy(word, &element, sizeof(T));
        // The word is reversed only when the wanted byte order differs from the machine's. For a
        // one-byte T, low and high both start at 0 and nothing is swapped.
        if (bigEndian != (std::endian::native == std::endian::big))
          for (size_t low = 0, high = sizeof(T) - 1; low < high; ++low, --high) std::swap(word[low], word[high]);
        std::memcpy(&bytes[size_t(storageIndex(shape, columnMajor, i, j, k)) * sizeof(T)], word, sizeof(T));
      }
  return bytes;
}

// A .npy file of the type, shape and order.
std::string npyFile(const std::string& descr, const Shape& shape, bool columnMajor, const std::string& data) {
  // The shape is written as (i, j, k) for both orders; only fortran_order tells a reader how the
  // data is laid out, so it has to agree with the columnMajor that encodeElements was given.
  return importtest::NpyWithHeader("{'descr': '" + descr + "', 'fortran_order': " + (columnMajor ? "True" : "False") +
                                       ", 'shape': (" + std::to_string(shape.n[0]) + ", " +
                                       std::to_string(shape.n[1]) + ", " + std::to_string(shape.n[2]) + "), }",
                                   data);
}

// Copies of what the loader produced, kept after its own arrays are released. values has the third
// axis fastest. A status of 0 means the load succeeded, and on another status the vectors stay
// empty.
struct LoadedGrid {
  int status = -1;
  int32_t NP = 0, n[3] = {0, 0, 0};
  std::vector<float> values;
  std::vector<float> axis[3];
};

// The field file as a run loads it.
LoadedGrid loadAsRun(const std::string& name) {
  LoadedGrid loaded;
  Run run;
  ScalarGrid grid;
  Failure failure;
  // The loader takes a name of fixed length padded with blanks, without a terminating zero. name
  // must have at most kNameCharacters characters for the copy below to fit.
  char fieldName[kNameCharacters];
  std::memset(fieldName, ' ', sizeof fieldName);
  std::memcpy(fieldName, name.data(), name.size());
  loaded.status = LoadFieldFile(run.units, fieldName, grid, run.plan, failure);
  loaded.NP = grid.NP;
  loaded.n[0] = grid.nx, loaded.n[1] = grid.ny, loaded.n[2] = grid.nz;
  // Arrays are read only after a successful load that produced them. The first factor is widened
  // so that the product of the three counts is formed in 64 bits.
  if (loaded.status == 0 && grid.x != nullptr) {
    loaded.values.assign(grid.f, grid.f + int64_t(grid.nx) * grid.ny * grid.nz);
    loaded.axis[0].assign(grid.x, grid.x + grid.nx);
    loaded.axis[1].assign(grid.y, grid.y + grid.ny);
    loaded.axis[2].assign(grid.z, grid.z + grid.nz);
  }
  // The release comes after the copies and on the failure path as well; grid's pointers must not
  // be used after it.
  ReleaseScalarGrid(grid);
  return loaded;
}

// Every point of the loaded grid against the array's value, the field axes taken from the
// array axes named by axes.
void expectPointForPoint(const LoadedGrid& grid, const Shape& shape, const PointValue& value,
                         const int (&axes)[3] = {0, 1, 2}) {
  // axes[f] names the array axis that field axis f came from. A failed ASSERT leaves this helper
  // at the first difference, but the calling test goes on.
  ASSERT_EQ(grid.status, 0);
  for (int axis = 0; axis < 3; ++axis) ASSERT_EQ(grid.n[axis], shape.n[axes[axis]]) << "axis " << axis;
  EXPECT_EQ(grid.NP, shape.count());
  int64_t p = 0;
  for (int64_t a = 0; a < grid.n[0]; ++a)
    for (int64_t b = 0; b < grid.n[1]; ++b)
      for (int64_t c = 0; c < grid.n[2]; ++c, ++p) {
        int64_t index[3];
        // With axes {2, 0, 1} the field point (a, b, c) is the array element i = b, j = c, k = a.
        index[axes[0]] = a, index[axes[1]] = b, index[axes[2]] = c;
        float expected = float(value(index[0], index[1], index[2]));
        // Bits are compared rather than values, so that 0.0 and -0.0 count as different and no
        // tolerance hides a last digit. The expected value is the double rounded once to float.
        ASSERT_EQ(std::bit_cast<uint32_t>(grid.values[size_t(p)]), std::bit_cast<uint32_t>(expected))
            << "point " << a << " " << b << " " << c << ": " << grid.values[size_t(p)] << " for " << expected;
      }
}

// The extents differ from each other, so a swap of axes changes the counts, and the 60 points keep
// integralValue within -60 to 42, inside the range of int8_t.
const Shape kShape = {{3, 4, 5}};

TEST(ImportRoundTripTest, NumpyTypesAndOrdersReadBackPointForPoint) {
  // descr goes into the file's header while encode picks the C++ type that makes the bytes;
  // nothing here checks that they agree, so each row has to keep them in step.
  struct Case {
    const char* descr;
    bool columnMajor;
    std::string (*encode)(const Shape&, bool, bool, const PointValue&);
    PointValue value;
  };
  // For unsigned types 60 is added: integralValue starts at -60 for (0, 0, 0), which they cannot
  // hold, and the sum runs from 0 to 102.
  const Case cases[] = {
      {"<f4", false, encodeElements<float>, fractionalValue},
      {"<f4", true, encodeElements<float>, fractionalValue},
      {"<f8", true, encodeElements<double>, fractionalValue},
      {">f8", false, encodeElements<double>, fractionalValue},
      {"<i2", false, encodeElements<int16_t>, integralValue},
      {">i4", true, encodeElements<int32_t>, integralValue},
      {"<i8", false, encodeElements<int64_t>, integralValue},
      {"|i1", true, encodeElements<int8_t>, integralValue},
      {"|u1", false, encodeElements<uint8_t>, [](int64_t i, int64_t j, int64_t k) { return integralValue(i, j, k) + 60; }},
      {"<u2", true, encodeElements<uint16_t>, [](int64_t i, int64_t j, int64_t k) { return integralValue(i, j, k) + 60; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.descr) + (c.columnMajor ? " column-major" : " row-major"));
    ScratchDir dir;
    bool big = c.descr[0] == '>';
    dir.write("a.npy", npyFile(c.descr, kShape, c.columnMajor, c.encode(kShape, c.columnMajor, big, c.value)));
    ToolRun result = runTool(kImporter, {"a.npy", "a.txt"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    expectPointForPoint(loadAsRun("a.txt"), kShape, c.value);
  }
}

TEST(ImportRoundTripTest, RawFilesFollowTheirShapeTypeByteOrderAndHeader) {
  ScratchDir dir;
  // f.raw is 240 bytes, 60 floats, in the row-major order the tool assumes when --order is absent.
  dir.write("f.raw", encodeElements<float>(kShape, false, false, fractionalValue));
  // The eight characters in front stand for a foreign header and match --header-bytes 8 below.
  // This file differs from f.raw in type, byte order and storage order at once, so a mistake in
  // one of them shows as wrong values.
  dir.write("d.raw", "HEADER!!" + encodeElements<double>(kShape, true, true, fractionalValue));
  ToolRun result = runTool(kImporter, {"f.raw", "f.txt", "--shape", "3,4,5", "--type", "float32", "--byte-order", "little"});
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  expectPointForPoint(loadAsRun("f.txt"), kShape, fractionalValue);
  result = runTool(kImporter, {"d.raw", "d.txt", "--shape", "3,4,5", "--type", "float64", "--byte-order", "big",
                               "--order", "column-major", "--header-bytes", "8"});
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  expectPointForPoint(loadAsRun("d.txt"), kShape, fractionalValue);
  // One byte short: refused, not read past its end.
  dir.write("s.raw", encodeElements<float>(kShape, false, false, fractionalValue).substr(1));
  // Dropping the first byte leaves 239 of the 240 bytes that the shape needs.
  result = runTool(kImporter, {"s.raw", "s.txt", "--shape", "3,4,5", "--byte-order", "little"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_FALSE(dir.exists("s.txt"));
}

// A NIfTI image written by the library, its first voxel axis fastest in storage.
// Its int16 voxels store i·40 + j·6 + k, to be scaled by slope and intercept. Volume v of a 4-D
// image holds the values plus 100·v; firstStep is the sform's step along i.
void writeNifti(const std::string& name, int datatype, int niftiType, double slope, double intercept,
                const PointValue& value = fractionalValue, int64_t volumes = 1, double firstStep = 0.5) {
  const int64_t dims[8] = {volumes > 1 ? 4 : 3, kShape.n[0], kShape.n[1], kShape.n[2], volumes, 1, 1, 1};
  nifti_image* image = nifti_make_new_nim(dims, datatype, 1);
  ASSERT_NE(image, nullptr);
  for (int64_t v = 0; v < volumes; ++v)
    for (int64_t i = 0; i < kShape.n[0]; ++i)
      for (int64_t j = 0; j < kShape.n[1]; ++j)
        for (int64_t k = 0; k < kShape.n[2]; ++k) {
          // Volumes follow one another in storage: element (1, 2, 3) of volume 2 lies at 43 + 2 ·
          // 60 = 163.
          int64_t at = storageIndex(kShape, true, i, j, k) + v * kShape.count();
          // The int16 branch uses neither value nor v, so a scaled image is checked against i·40 +
          // j·6 + k and not against a given function.
          if (datatype == DT_FLOAT32) static_cast<float*>(image->data)[at] = float(value(i, j, k) + 100.0 * double(v));
          else static_cast<int16_t*>(image->data)[at] = int16_t(i * 40 + j * 6 + k);
        }
  // A slope of 0 means in NIfTI that the stored values are not scaled, which is what the float
  // images rely on.
  image->scl_slope = slope;
  image->scl_inter = intercept;
  image->nifti_type = niftiType;
  // A positive sform code puts the matrix below in force as the source of position and spacing.
  image->sform_code = 1;
  // These steps stay positive even when firstStep is negative; the direction of an axis is carried
  // by the sform alone.
  image->pixdim[1] = image->dx = 0.5;
  image->pixdim[2] = image->dy = 0.75;
  image->pixdim[3] = image->dz = 2.0;
  double diagonal[3] = {firstStep, 0.75, 2.0}, offset[3] = {-10, 20, 3.5};
  for (int row = 0; row < 4; ++row)
    for (int column = 0; column < 4; ++column)
      image->sto_xyz.m[row][column] = row == column ? (row < 3 ? diagonal[row] : 1.0) : 0.0;
  // This has to follow the loop above, which sets the last column to 0 in these rows.
  for (int row = 0; row < 3; ++row) image->sto_xyz.m[row][3] = offset[row];
  // The file names are derived from name and nifti_type, so the type has to be set first; a name
  // ending in .gz gives a compressed file.
  ASSERT_EQ(nifti_set_filenames(image, name.c_str(), 0, 1), 0);
  nifti_image_write(image);
  nifti_image_free(image);
}

TEST(ImportRoundTripTest, NiftiImagesMapTheirFirstVoxelAxisToTheFirstFieldAxis) {
  ScratchDir dir;
  // one.nii is uncompressed NIfTI-1 with float voxels, two.nii.gz compressed NIfTI-2 with integers
  // to scale. For element (1, 2, 3) the second stores 40 + 12 + 3 = 55, which scales to 2 · 55 -
  // 60 = 50.
  writeNifti("one.nii", DT_FLOAT32, NIFTI_FTYPE_NIFTI1_1, 0, 0);
  writeNifti("two.nii.gz", DT_INT16, NIFTI_FTYPE_NIFTI2_1, 2.0, -60);
  ToolRun result = runTool(kImporter, {"one.nii", "one.txt"});
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  expectPointForPoint(loadAsRun("one.txt"), kShape, fractionalValue);
  // The stored integers scale by the header's slope and intercept to the values meant.
  result = runTool(kImporter, {"two.nii.gz", "two.txt"});
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  expectPointForPoint(loadAsRun("two.txt"), kShape,
                      [](int64_t i, int64_t j, int64_t k) { return 2.0 * double(i * 40 + j * 6 + k) - 60; });
  // The grid comes from the image: the sform's diagonal and offset.
  nlohmann::json sidecar = nlohmann::json::parse(dir.read("one.txt.json"));
  EXPECT_EQ(sidecar["spacing"], nlohmann::json({0.5, 0.75, 2.0}));
  EXPECT_EQ(sidecar["origin"], nlohmann::json({-10.0, 20.0, 3.5}));
  EXPECT_EQ(sidecar["shape"], nlohmann::json({3, 4, 5}));
  // The field's coordinates are plain index steps here, so the image's spacing and origin survive
  // in the sidecar alone.
  EXPECT_EQ(sidecar["units"], "index");
}

// An HDF5 file with one dataset of the type, written by the library.
void writeHdf5(const std::string& name, const std::string& dataset, hid_t fileType, hid_t memoryType,
               const std::string& elements) {
  // elements is read as memoryType and converted by the library to fileType on writing, which is
  // how a big-endian dataset comes from native numbers.
  hid_t file = H5Fcreate(name.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  // The group has to exist first: with default link properties HDF5 does not create missing groups
  // on the way to a dataset.
  hid_t group = H5Gcreate2(file, "/group", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  const hsize_t dims[3] = {hsize_t(kShape.n[0]), hsize_t(kShape.n[1]), hsize_t(kShape.n[2])};
  hid_t space = H5Screate_simple(3, dims, nullptr);
  hid_t data = H5Dcreate2(file, dataset.c_str(), fileType, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  ASSERT_GE(data, 0);
  ASSERT_GE(H5Dwrite(data, memoryType, H5S_ALL, H5S_ALL, H5P_DEFAULT, elements.data()), 0);
  H5Dclose(data);
  H5Sclose(space);
  H5Gclose(group);
  H5Fclose(file);
}

TEST(ImportRoundTripTest, Hdf5DatasetsReadBackPointForPoint) {
  ScratchDir dir;
  writeHdf5("v.h5", "/group/vol", H5T_IEEE_F64BE, H5T_NATIVE_DOUBLE,
            encodeElements<double>(kShape, false, false, fractionalValue));
  writeHdf5("i.h5", "/group/counts", H5T_STD_I32LE, H5T_NATIVE_INT32,
            encodeElements<int32_t>(kShape, false, false, integralValue));
  ToolRun result = runTool(kImporter, {"v.h5", "v.txt", "--dataset", "/group/vol"});
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  expectPointForPoint(loadAsRun("v.txt"), kShape, fractionalValue);
  result = runTool(kImporter, {"i.h5", "i.txt", "--dataset", "/group/counts"});
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  expectPointForPoint(loadAsRun("i.txt"), kShape, integralValue);
  // A path that names nothing is a refusal with status 1, not a usage error: it takes opening the
  // file to find out.
  result = runTool(kImporter, {"v.h5", "w.txt", "--dataset", "/group/none"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.standardError.find("no dataset '/group/none'"), std::string::npos) << result.standardError;
}

// --spacing and --origin are the volume's, axis i first, whatever --axes makes of the axes; the
// sidecar lists them per field axis.
// One volume of a 4-D image or dataset, by its 0-based number; without one, the refusal says
// how many there are.
TEST(ImportRoundTripTest, VolumeOptionPicksOneVolumeOfAFourAxisImageOrDataset) {
  ScratchDir dir;
  writeNifti("four.nii", DT_FLOAT32, NIFTI_FTYPE_NIFTI1_1, 0, 0, fractionalValue, 3);
  std::string elements;
  // The volume is the first and slowest axis of the HDF5 dataset, so whole row-major volumes are
  // simply joined end to end. In the NIfTI image it is the fourth axis.
  for (int v = 0; v < 2; ++v)
    elements += encodeElements<float>(kShape, false, false, [v](int64_t i, int64_t j, int64_t k) {
      return fractionalValue(i, j, k) + 100.0 * v;
    });
  hid_t file = H5Fcreate("four.h5", H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  const hsize_t dims[4] = {2, hsize_t(kShape.n[0]), hsize_t(kShape.n[1]), hsize_t(kShape.n[2])};
  hid_t space = H5Screate_simple(4, dims, nullptr);
  hid_t data = H5Dcreate2(file, "/series", H5T_IEEE_F32BE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  ASSERT_GE(H5Dwrite(data, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, elements.data()), 0);
  H5Dclose(data), H5Sclose(space), H5Fclose(file);
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* message;
    int volume;
  };
  const Case cases[] = {
      {{"four.nii", "f.txt"}, 1, "holds 3 volumes; pick one with --volume N (0 to 2)", 0},
      {{"four.nii", "f.txt", "--volume", "3"}, 1, "holds 3 volumes; --volume 3 is not among them (0 to 2)", 0},
      {{"four.nii", "f.txt", "--volume", "2"}, 0, "", 2},
      {{"four.h5", "f.txt"}, 1, "holds 2 volumes along its first axis; pick one with --volume N (0 to 1)", 0},
      {{"four.h5", "f.txt", "--volume", "1"}, 0, "", 1},
      {{"four.h5", "f.txt", "--volume", "0", "--dataset", "/series"}, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + std::to_string(c.arguments.size()));
    // The cases share one folder, and without --force the tool refuses to replace outputs, so
    // those of the case before are removed. Removing a file that is absent is no error.
    std::filesystem::remove("f.txt"), std::filesystem::remove("f.txt.json");
    ToolRun result = runTool(kImporter, c.arguments);
    ASSERT_EQ(result.exitStatus, c.status) << result.standardError;
    if (c.status != 0) {
      EXPECT_NE(result.standardError.find(c.message), std::string::npos) << result.standardError;
      continue;
    }
    expectPointForPoint(loadAsRun("f.txt"), kShape, [&](int64_t i, int64_t j, int64_t k) {
      return float(fractionalValue(i, j, k) + 100.0 * c.volume);
    });
  }
}

// A file of one dataset needs no --dataset; one of several says which there are.
TEST(ImportRoundTripTest, Hdf5FileOfOneDatasetNeedsNoName) {
  ScratchDir dir;
  writeHdf5("one.h5", "/group/only", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT,
            encodeElements<float>(kShape, false, false, fractionalValue));
  ToolRun result = runTool(kImporter, {"one.h5", "one.txt"});
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  expectPointForPoint(loadAsRun("one.txt"), kShape, fractionalValue);
  // The file now gains a second dataset, so the kind of call that succeeded above has to be
  // refused for want of a choice.
  hid_t file = H5Fopen("one.h5", H5F_ACC_RDWR, H5P_DEFAULT);
  const hsize_t dims[3] = {2, 2, 2};
  hid_t space = H5Screate_simple(3, dims, nullptr);
  H5Dclose(H5Dcreate2(file, "/second", H5T_IEEE_F32LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  H5Sclose(space), H5Fclose(file);
  result = runTool(kImporter, {"one.h5", "two.txt"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.standardError.find("holds 2 datasets (/group/only, /second); name the one to import with --dataset"),
            std::string::npos)
      << result.standardError;
}

// The warning about a mirrored axis belongs to the image's own spacing; once --spacing has
// replaced it, it would mislead.
TEST(ImportRoundTripTest, BackwardsAxisWarningOnlyForTheImagesOwnSpacing) {
  ScratchDir dir;
  // A step of -0.5 along i makes the image's own axis run backwards. The import succeeds, warns,
  // and keeps the negative spacing in the sidecar.
  writeNifti("m.nii", DT_FLOAT32, NIFTI_FTYPE_NIFTI1_1, 0, 0, fractionalValue, 1, -0.5);
  ToolRun own = runTool(kImporter, {"m.nii", "a.txt"});
  ASSERT_EQ(own.exitStatus, 0) << own.standardError;
  EXPECT_NE(own.standardError.find("voxel axis i runs backwards"), std::string::npos) << own.standardError;
  EXPECT_EQ(nlohmann::json::parse(dir.read("a.txt.json"))["spacing"], nlohmann::json({-0.5, 0.75, 2.0}));
  ToolRun given = runTool(kImporter, {"m.nii", "b.txt", "--spacing", "1,1,1"});
  ASSERT_EQ(given.exitStatus, 0) << given.standardError;
  EXPECT_EQ(given.standardError.find("runs backwards"), std::string::npos) << given.standardError;
}

// "1 level", "1 value": the counts read as English.
TEST(ImportCommandTest, ReportCountsReadAsEnglish) {
  ScratchDir dir;
  const Shape one = {{1, 1, 1}};
  dir.write("a.npy", npyFile("<f4", one, false, encodeElements<float>(one, false, false, fractionalValue)));
  ToolRun result = runTool(kImporter, {"a.npy", "a.txt", "--level", "0.5:m.msh"});
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_NE(result.standardOutput.find("1 x 1 x 1 points (1 value, "), std::string::npos) << result.standardOutput;
  EXPECT_NE(result.standardOutput.find("Velmoran.txt: 1 level\n"), std::string::npos) << result.standardOutput;
  // 16777217 is 2^24 + 1, the smallest positive whole number a 32-bit float cannot hold; it
  // becomes 16777216, and the import reports that but still succeeds.
  dir.write("r.npy", npyFile("<i8", one, false, encodeElements<int64_t>(one, false, false, [](int64_t, int64_t, int64_t) {
                               return 16777217.0;
                             })));
  result = runTool(kImporter, {"r.npy", "r.txt"});
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_NE(result.standardError.find("1 int64 value is rounded"), std::string::npos) << result.standardError;
}

TEST(ImportRoundTripTest, AxesOptionPermutesTheFieldAxesAndTheSidecarSaysSo) {
  ScratchDir dir;
  dir.write("a.npy", npyFile("<f4", kShape, false, encodeElements<float>(kShape, false, false, fractionalValue)));
  ToolRun result = runTool(kImporter, {"a.npy", "a.txt", "--axes", "k,i,j", "--spacing", "1,2,3", "--origin", "-1,-2,-3"});
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  expectPointForPoint(loadAsRun("a.txt"), kShape, fractionalValue, {2, 0, 1});
  nlohmann::json sidecar = nlohmann::json::parse(dir.read("a.txt.json"));
  EXPECT_EQ(sidecar["axes"], nlohmann::json({"k", "i", "j"}));
  EXPECT_EQ(sidecar["shape"], nlohmann::json({5, 3, 4}));
  // Given as i = 1, j = 2, k = 3, the spacings come out in field order k, i, j as 3, 1, 2; shape
  // and origin are permuted the same way.
  EXPECT_EQ(sidecar["spacing"], nlohmann::json({3.0, 1.0, 2.0}));
  EXPECT_EQ(sidecar["origin"], nlohmann::json({-3.0, -1.0, -2.0}));
}

// In real units the spacing is the user's; the half-extents must still give exactly n points,
// which for spacings with no exact binary form takes a half-extent slightly off (n - 1)h/2.
TEST(ImportRoundTripTest, RealUnitsGiveExactCountsAtSpacingsThatAreNotPowersOfTwo) {
  struct Case { const char* spacing; Shape shape; };
  // For 21 points at 0.1 the half-extent is 20 · 0.1 / 2 = 1, and 0.031746031746031744 is close to
  // 2/63, which gives 64 points a half-extent of about 1 too. A small rounding error here can add
  // or lose a point, which the comparison of counts would catch.
  const Case cases[] = {{"0.1", {{21, 11, 2}}},   {"0.7", {{13, 8, 3}}},
                        {"0.031746031746031744", {{64, 2, 5}}},
                        {"0.095", {{13, 12, 2}}}, {"0.49", {{7, 6, 4}}}, {"3.3", {{9, 2, 2}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spacing);
    ScratchDir dir;
    dir.write("a.npy", npyFile("<f4", c.shape, false, encodeElements<float>(c.shape, false, false, fractionalValue)));
    std::string s = c.spacing;
    // --real takes one spacing for all three axes (1,1,2 is a usage error), so the text is
    // repeated.
    ToolRun result = runTool(kImporter, {"a.npy", "a.txt", "--real", "--spacing", s + "," + s + "," + s});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    LoadedGrid grid = loadAsRun("a.txt");
    expectPointForPoint(grid, c.shape, fractionalValue);
    // The coordinates step by the spacing from the negative half-extent.
    float h = std::stof(c.spacing);
    // The first and last coordinates lie (n - 1) · h apart, 20 · 0.1 = 2 for the first axis of the
    // first case; the tolerance leaves room for rounding in float.
    for (int axis = 0; axis < 3; ++axis)
      EXPECT_NEAR(grid.axis[axis].back() - grid.axis[axis].front(), (c.shape.n[axis] - 1) * h, 1e-3);
    nlohmann::json sidecar = nlohmann::json::parse(dir.read("a.txt.json"));
    EXPECT_EQ(sidecar["units"], "real");
  }
  // A grid too large for the coordinates' columns is said once, not once an axis.
  ScratchDir dir;
  dir.write("a.npy", npyFile("<f4", kShape, false, encodeElements<float>(kShape, false, false, fractionalValue)));
  // Spacings of 1e30 are accepted with a warning only: the field is written and the status is 0.
  ToolRun result = runTool(kImporter, {"a.npy", "a.txt", "--real", "--spacing", "1e30,1e30,1e30"});
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  const std::string warning = "show as asterisks in the mesh files";
  size_t first = result.standardError.find(warning);
  ASSERT_NE(first, std::string::npos) << result.standardError;
  EXPECT_EQ(result.standardError.find(warning, first + 1), std::string::npos) << result.standardError;
}

TEST(ImportRoundTripTest, IndexUnitsCentreEveryAxisInStepsOfOne) {
  ScratchDir dir;
  const Shape shape = {{64, 2, 7}};
  dir.write("a.npy", npyFile("<f4", shape, false, encodeElements<float>(shape, false, false, fractionalValue)));
  // The spacing must not move the points: index units step by one, and half of 64 - 1 gives the
  // first axis -31.5 to 31.5.
  ASSERT_EQ(runTool(kImporter, {"a.npy", "a.txt", "--spacing", "0.7,0.1,2"}).exitStatus, 0);
  LoadedGrid grid = loadAsRun("a.txt");
  expectPointForPoint(grid, shape, fractionalValue);
  for (int axis = 0; axis < 3; ++axis) {
    EXPECT_EQ(grid.axis[axis].front(), -float(shape.n[axis] - 1) / 2);
    EXPECT_EQ(grid.axis[axis].back(), float(shape.n[axis] - 1) / 2);
  }
  // The 20 characters are exactly the first three lines: 64 · 2 · 7 = 896 points, then the
  // half-extents 63/2, 1/2 and 6/2, then 1.
  EXPECT_EQ(dir.read("a.txt").substr(0, 20), "896\r\n31.5 0.5 3\r\n1\r\n");
}

TEST(ImportCommandTest, UsageErrorsExitWithTwoAndWriteNothing) {
  ScratchDir dir;
  dir.write("a.npy", npyFile("<f4", kShape, false, encodeElements<float>(kShape, false, false, fractionalValue)));
  // Status 2 is for a command line that is wrong in itself, 1 for a refused file. No a.raw, a.dat
  // or a.npz exists in the folder, so these calls get status 2 only if the arguments are judged
  // before the input is opened. 1e39 lies beyond the largest 32-bit float, about 3.4e38, and
  // x/../Velmoran.txt has to be recognised as the level list although its text differs.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"a.npy"},
      {"a.npy", "a.txt", "--axes", "i,i,k"},
      {"a.npy", "a.txt", "--level", "0.5"},
      {"a.npy", "a.txt", "--level", "x:iso.msh"},
      {"a.npy", "a.txt", "--level", "0.5:abcdefghijklmnop"},
      {"a.npy", "a.txt", "--level", "0.5:a.msh", "--level", "0.7:a.msh"},
      {"a.npy", "a.txt", "--level", "0.5:a.txt"},
      {"a.npy", "a.txt", "--spacing", "1,2"},
      {"a.npy", "a.txt", "--real", "--spacing", "1,1,2"},
      {"a.npy", "a.txt", "--real", "--origin", "1,2,3"},
      {"a.npy", "a.txt", "--spacing", "0,1,1"},
      {"a.npy", "a.txt", "--spacing", "1,-1,1"},
      {"a.npy", "a.txt", "--spacing", "1,nan,1"},
      {"a.npy", "a.txt", "--level", "0.5:./matcon.dat"},
      {"a.npy", "a.txt", "--level", "0.5:isomesh.msg"},
      {"a.npy", "a.txt", "--level", "0.5:x/../Velmoran.txt"},
      {"a.npy", "a.txt", "--level", "0.5:a.npy"},
      {"a.npy", "a.txt", "--level", "1e39:big.msh"},
      {"a.raw", "a.txt", "--type", "float16"},
      {"a.raw", "a.txt", "--shape", "3,4,5", "--type", "float32"},
      {"a.raw", "a.txt", "--shape", "3,4,5", "--type", "int16"},
      {"a.npy", "a.txt", "--volume", "-1"},
      {"a.npy", "a.txt", "--volume", "0"},
      {"a.npy", "a.txt", "--dataset", "/a"},
      // The raw layout's options: a file with a header of its own would be read as it says.
      {"a.npy", "a.txt", "--shape", "3,4,5"},
      {"a.npy", "a.txt", "--type", "uint8"},
      {"a.npy", "a.txt", "--byte-order", "big"},
      {"a.npy", "a.txt", "--order", "column-major"},
      {"a.npy", "a.txt", "--header-bytes", "8"},
      {"a.raw", "a.txt", "--shape", "3,4,5", "--type", "uint8", "--header-bytes", "-4"},
      // A run writing this mesh would replace the sidecar the exports need.
      {"a.npy", "a.txt", "--level", "0.5:a.txt.json"},
      {"a.dat", "a.txt"},
      {"a.npz", "a.txt"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    std::string trace;
    for (const std::string& argument : arguments) trace += argument + " ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(runTool(kImporter, arguments).exitStatus, 2);
    EXPECT_FALSE(dir.exists("a.txt"));
    EXPECT_FALSE(dir.exists("Velmoran.txt"));
  }
  ToolRun help = runTool(kImporter, {"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_NE(help.standardOutput.find("--spacing"), std::string::npos);
  EXPECT_NE(help.standardOutput.find("volume's own axis order"), std::string::npos);
  // The messages that say what to do instead.
  EXPECT_NE(runTool(kImporter, {"a.npz", "a.txt"}).standardError.find("as .npy (numpy.save("), std::string::npos);
  EXPECT_NE(runTool(kImporter, {"a.raw", "a.txt", "--shape", "3,4,5"}).standardError.find("needs --byte-order"),
            std::string::npos);
  EXPECT_NE(runTool(kImporter, {"a.npy", "a.txt", "--real", "--origin", "1,2,3"}).standardError.find("--sidecar"),
            std::string::npos);
  EXPECT_NE(runTool(kImporter, {"a.npy", "a.txt", "--volume", "-2"}).standardError.find("--volume: must be 0 or more"),
            std::string::npos);
  EXPECT_NE(runTool(kImporter, {"a.npy", "a.txt", "--shape", "3,4,5"}).standardError.find("describes a raw file"),
            std::string::npos);
  // One byte per element has no order to forget.
  dir.write("b.raw", std::string(60, '\x07'));
  EXPECT_EQ(runTool(kImporter, {"b.raw", "b.txt", "--shape", "3,4,5", "--type", "uint8"}).exitStatus, 0);
}

TEST(ImportCommandTest, ExistingFilesAreReplacedOnlyWithForce) {
  ScratchDir dir;
  dir.write("a.npy", npyFile("<f4", kShape, false, encodeElements<float>(kShape, false, false, fractionalValue)));
  // The three outputs of one run are each made to exist alone: finding a single one has to stop
  // the run and leave it as it was.
  for (const char* existing : {"a.txt", "a.txt.json", "Velmoran.txt"}) {
    SCOPED_TRACE(existing);
    // inner becomes the current folder for the tool while dir is still read as the source of the
    // array.
    ScratchDir inner;
    inner.write("a.npy", dir.read("a.npy"));
    inner.write(existing, "mine\r\n");
    ToolRun result = runTool(kImporter, {"a.npy", "a.txt", "--level", "0.5:iso05.msh"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.standardError.find("--force"), std::string::npos);
    EXPECT_EQ(inner.read(existing), "mine\r\n");
    ASSERT_EQ(runTool(kImporter, {"a.npy", "a.txt", "--level", "0.5:iso05.msh", "--force"}).exitStatus, 0);
    EXPECT_EQ(inner.read("Velmoran.txt"), "1\r\n0.5 iso05.msh\r\n");
    expectPointForPoint(loadAsRun("a.txt"), kShape, fractionalValue);
  }
}

TEST(ImportCommandTest, LevelListQuotesNamesARunWouldCut) {
  ScratchDir dir;
  dir.write("a.npy", npyFile("<f4", kShape, false, encodeElements<float>(kShape, false, false, fractionalValue)));
  // Names holding a blank or an apostrophe are put in apostrophes, with an apostrophe inside
  // doubled: it's.msh becomes 'it''s.msh'. The levels keep the order of the options and are
  // written from their values, not their text, so -2.5e3 appears as -2500.
  ASSERT_EQ(runTool(kImporter, {"a.npy", "a.txt", "--level", "0.1:plain.msh", "--level", "-2.5e3:my mesh.msh",
                                "--level", "1e-7:it's.msh"})
                .exitStatus,
            0);
  EXPECT_EQ(dir.read("Velmoran.txt"), "3\r\n0.1 plain.msh\r\n-2500 'my mesh.msh'\r\n1e-07 'it''s.msh'\r\n");
}

// Values a field file cannot hold are refused in every format, with their count and where the
// first one is, before a library can turn them into something else.
TEST(ImportCommandTest, NonFiniteValuesAreRefusedWithTheirCountAndFirstIndex) {
  // Two bad values: NaN at (1, 2, 3) and -infinity at (2, 0, 4). The NaN comes first in both
  // storage orders, at 33 before 44 row-major and 43 before 50 column-major, so one message serves
  // both.
  PointValue nonFinite = [](int64_t i, int64_t j, int64_t k) {
    return i == 1 && j == 2 && k == 3 ? NAN : i == 2 && j == 0 && k == 4 ? -INFINITY : 1.0;
  };
  // 1e300 is finite as a double but exceeds what a 32-bit float can hold, so it is counted as an
  // infinity at (2, 3, 0).
  PointValue overflow = [](int64_t i, int64_t j, int64_t k) { return i == 2 && j == 3 && k == 0 ? 1e300 : 0.5; };
  struct Case {
    const char* name;
    std::function<void()> write;
    std::vector<std::string> options;
    const char* message;
  };
  // Each write is called in the loop once its ScratchDir exists. The lambdas capture the two value
  // functions by reference, which live to the end of the test.
  const Case cases[] = {
      {"n.npy", [&] { toolstest::WriteBytes("n.npy", npyFile("<f4", kShape, false, encodeElements<float>(kShape, false, false, nonFinite))); },
       {}, "2 values are not a finite number (NaN or infinite), the first NaN at (i, j, k) = (1, 2, 3)"},
      {"c.npy", [&] { toolstest::WriteBytes("c.npy", npyFile("<f8", kShape, true, encodeElements<double>(kShape, true, false, nonFinite))); },
       {}, "2 values are not a finite number (NaN or infinite), the first NaN at (i, j, k) = (1, 2, 3)"},
      {"o.npy", [&] { toolstest::WriteBytes("o.npy", npyFile(">f8", kShape, false, encodeElements<double>(kShape, false, true, overflow))); },
       {}, "1 value is not a finite number (NaN or infinite), the first +infinity at (i, j, k) = (2, 3, 0)"},
      {"r.raw", [&] { toolstest::WriteBytes("r.raw", encodeElements<float>(kShape, false, true, nonFinite)); },
       {"--shape", "3,4,5", "--byte-order", "big"}, "2 values are not a finite number"},
      {"n.nii", [&] {
         writeNifti("n.nii", DT_FLOAT32, NIFTI_FTYPE_NIFTI1_1, 0, 0, nonFinite);
       }, {}, "2 values are not a finite number (NaN or infinite), the first NaN at (i, j, k) = (1, 2, 3)"},
      {"n.nii.gz", [&] { writeNifti("n.nii.gz", DT_FLOAT32, NIFTI_FTYPE_NIFTI2_1, 0, 0, nonFinite); }, {},
       "the first NaN at (i, j, k) = (1, 2, 3)"},
      {"n.h5", [&] {
         writeHdf5("n.h5", "/group/v", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, encodeElements<double>(kShape, false, false, nonFinite));
       }, {}, "2 values are not a finite number (NaN or infinite), the first NaN at (i, j, k) = (1, 2, 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    c.write();
    std::vector<std::string> arguments = {c.name, "f.txt"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    ToolRun result = runTool(kImporter, arguments);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.standardError.find(c.message), std::string::npos) << result.standardError;
    EXPECT_FALSE(dir.exists("f.txt"));
  }
}

TEST(ImportCommandTest, ExtremeFiniteValuesReadBack) {
  ScratchDir dir;
  PointValue extremes = [](int64_t i, int64_t j, int64_t k) {
    int64_t p = (i * 4 + j) * 5 + k;
    // The first two doubles round to the largest float of either sign, 1e-45 rounds to the
    // smallest subnormal, about 1.4e-45, and -0.0 tests that the sign of a zero survives the text.
    // The rest are fractions such as 1/7 at p = 4.
    return p == 0 ? 3.4028235e38 : p == 1 ? -3.4028235e38 : p == 2 ? 1e-45 : p == 3 ? -0.0 : 1.0 / double(p + 3);
  };
  dir.write("e.npy", npyFile("<f8", kShape, false, encodeElements<double>(kShape, false, false, extremes)));
  ASSERT_EQ(runTool(kImporter, {"e.npy", "e.txt"}).exitStatus, 0);
  expectPointForPoint(loadAsRun("e.txt"), kShape, extremes);
}

TEST(FieldGeneratorTest, AnExistingLevelListIsKeptWithoutForce) {
  ScratchDir dir;
  // The generator writes a level list too, and finding one it must stop before it leaves a
  // sphere-5.txt.
  dir.write("Velmoran.txt", "1\r\n0.25 mine.msh\r\n");
  ToolRun result = runTool(kGenerator, {"sphere", "5"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(dir.read("Velmoran.txt"), "1\r\n0.25 mine.msh\r\n");
  EXPECT_FALSE(dir.exists("sphere-5.txt"));
  ASSERT_EQ(runTool(kGenerator, {"--force", "sphere", "5"}).exitStatus, 0);
  EXPECT_EQ(dir.read("Velmoran.txt"), "1\r\n0.5000000 sphere-1.msh\r\n");
}

}  // namespace

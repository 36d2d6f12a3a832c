// Writes the volumes that the differential check feeds to both builds' importers, one per format
// and element type the importer reads, all of one smooth field on a 13 x 10 x 8 grid (the
// distance from a point off the centre, so a level gives a closed surface that touches no face):
//   ball-f4.npy       float32, row-major
//   ball-f8-c.npy     float64, column-major
//   ball-i2-be.raw    int16 big-endian, row-major, the value times 100
//   ball-u1-c.raw     uint8, column-major, 16 header bytes, the value times 20
//   ball.nii          NIfTI-1 float32 with an sform (spacing 0.5 0.75 2, origin -10 20 3.5)
//   ball.nii.gz       NIfTI-2 int16, gzip, with a slope and an intercept
//   ball.h5           HDF5: /grid/f8be float64 big-endian, /grid/i4 int32 (times 100)
//   waves-f4.npy      float32, 70 x 66 x 60, a wavy field whose texts need many digits: large
//                     enough that the importer converts and writes it on several threads
//   tests/differential/make_volumes FOLDER
#include <hdf5.h>
#include <nifti2_io.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

constexpr int64_t kShape[3] = {13, 10, 8};

double fieldValue(int64_t i, int64_t j, int64_t k) {
  double x = double(i) - 5.5, y = double(j) - 4.25, z = double(k) - 3.6;
  return std::sqrt(x * x + 1.3 * y * y + 2.1 * z * z);
}

int64_t storageIndex(bool columnMajor, int64_t i, int64_t j, int64_t k) {
  return columnMajor ? i + kShape[0] * (j + kShape[1] * k) : (i * kShape[1] + j) * kShape[2] + k;
}

// Every element of the field in the order and type asked for, as bytes in the machine's order.
template <typename T>
std::vector<T> elements(bool columnMajor, double scale) {
  std::vector<T> values(size_t(kShape[0] * kShape[1] * kShape[2]));
  for (int64_t i = 0; i < kShape[0]; ++i)
    for (int64_t j = 0; j < kShape[1]; ++j)
      for (int64_t k = 0; k < kShape[2]; ++k) {
        double value = fieldValue(i, j, k) * scale;
        values[size_t(storageIndex(columnMajor, i, j, k))] =
            std::is_integral_v<T> ? T(std::lround(value)) : T(value);
      }
  return values;
}

template <typename T>
std::string bytesOf(const std::vector<T>& values, bool bigEndian) {
  std::string bytes(values.size() * sizeof(T), '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  if (bigEndian)
    for (size_t at = 0; at < bytes.size(); at += sizeof(T))
      for (size_t low = at, high = at + sizeof(T) - 1; low < high; ++low, --high) std::swap(bytes[low], bytes[high]);
  return bytes;
}

bool writeFile(const std::string& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

// A version 1.0 .npy file: magic, header length, the dictionary padded to 64 bytes, the data.
std::string npyFile(const std::string& descr, bool columnMajor, const std::string& data) {
  std::string header = "{'descr': '" + descr + "', 'fortran_order': " + (columnMajor ? "True" : "False") +
                       ", 'shape': (" + std::to_string(kShape[0]) + ", " + std::to_string(kShape[1]) + ", " +
                       std::to_string(kShape[2]) + "), }";
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  std::string file = std::string("\x93NUMPY\x01\x00", 8);
  file += char(header.size() & 0xFF);
  file += char(header.size() >> 8);
  return file + header + data;
}

bool writeNifti(const std::string& path, int datatype, int niftiType, double slope, double intercept) {
  const int64_t dims[8] = {3, kShape[0], kShape[1], kShape[2], 1, 1, 1, 1};
  nifti_image* image = nifti_make_new_nim(dims, datatype, 1);
  if (image == nullptr) return false;
  if (datatype == DT_FLOAT32) {
    std::vector<float> values = elements<float>(true, 1.0);
    std::memcpy(image->data, values.data(), values.size() * sizeof(float));
  } else {
    std::vector<int16_t> values = elements<int16_t>(true, 1.0 / slope);
    std::memcpy(image->data, values.data(), values.size() * sizeof(int16_t));
  }
  image->scl_slope = slope;
  image->scl_inter = intercept;
  image->nifti_type = niftiType;
  image->sform_code = 1;
  const double spacing[3] = {0.5, 0.75, 2.0}, origin[3] = {-10, 20, 3.5};
  image->pixdim[1] = image->dx = spacing[0];
  image->pixdim[2] = image->dy = spacing[1];
  image->pixdim[3] = image->dz = spacing[2];
  for (int row = 0; row < 4; ++row)
    for (int column = 0; column < 4; ++column)
      image->sto_xyz.m[row][column] = row == column ? (row < 3 ? spacing[row] : 1.0) : 0.0;
  for (int row = 0; row < 3; ++row) image->sto_xyz.m[row][3] = origin[row];
  bool named = nifti_set_filenames(image, path.c_str(), 0, 1) == 0;
  if (named) nifti_image_write(image);
  nifti_image_free(image);
  return named;
}

bool writeHdf5(const std::string& path) {
  hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  if (file < 0) return false;
  hid_t group = H5Gcreate2(file, "/grid", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  const hsize_t dims[3] = {hsize_t(kShape[0]), hsize_t(kShape[1]), hsize_t(kShape[2])};
  hid_t space = H5Screate_simple(3, dims, nullptr);
  std::vector<double> real = elements<double>(false, 1.0);
  std::vector<int32_t> counts = elements<int32_t>(false, 100.0);
  hid_t f8 = H5Dcreate2(file, "/grid/f8be", H5T_IEEE_F64BE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  hid_t i4 = H5Dcreate2(file, "/grid/i4", H5T_STD_I32LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  bool written = f8 >= 0 && i4 >= 0 &&
                 H5Dwrite(f8, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, real.data()) >= 0 &&
                 H5Dwrite(i4, H5T_NATIVE_INT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, counts.data()) >= 0;
  H5Dclose(f8);
  H5Dclose(i4);
  H5Sclose(space);
  H5Gclose(group);
  return H5Fclose(file) >= 0 && written;
}

// A field of many distinct values on a larger grid, row-major float32.
std::string wavesFile() {
  const int64_t n[3] = {70, 66, 60};
  std::vector<float> values;
  values.reserve(size_t(n[0] * n[1] * n[2]));
  for (int64_t i = 0; i < n[0]; ++i)
    for (int64_t j = 0; j < n[1]; ++j)
      for (int64_t k = 0; k < n[2]; ++k)
        values.push_back(float(std::sin(0.21 * double(i)) * std::cos(0.17 * double(j)) + std::sin(0.13 * double(k)) / 3));
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (70, 66, 60), }";
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  std::string file = std::string("\x93NUMPY\x01\x00", 8);
  file += char(header.size() & 0xFF);
  file += char(header.size() >> 8);
  return file + header + bytesOf(values, false);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_volumes FOLDER\n", stderr);
    return 2;
  }
  const std::string folder = std::string(argv[1]) + "/";
  std::string header(16, 'h');
  bool written =
      writeFile(folder + "ball-f4.npy", npyFile("<f4", false, bytesOf(elements<float>(false, 1.0), false))) &&
      writeFile(folder + "ball-f8-c.npy", npyFile("<f8", true, bytesOf(elements<double>(true, 1.0), false))) &&
      writeFile(folder + "ball-i2-be.raw", bytesOf(elements<int16_t>(false, 100.0), true)) &&
      writeFile(folder + "ball-u1-c.raw", header + bytesOf(elements<uint8_t>(true, 20.0), false)) &&
      writeNifti(folder + "ball.nii", DT_FLOAT32, NIFTI_FTYPE_NIFTI1_1, 0, 0) &&
      writeNifti(folder + "ball.nii.gz", DT_INT16, NIFTI_FTYPE_NIFTI2_1, 0.01, 0.0) && writeHdf5(folder + "ball.h5") &&
      writeFile(folder + "waves-f4.npy", wavesFile());
  if (!written) std::fputs("make_volumes: a volume cannot be written\n", stderr);
  return written ? 0 : 1;
}

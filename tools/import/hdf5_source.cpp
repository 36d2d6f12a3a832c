// The HDF5 loader: one named dataset of three axes, row-major as HDF5 stores it, converted to
// single precision by the library.
#include <cmath>
#include <string>

#include <hdf5.h>

#include "array_sources.h"

namespace importer {

namespace {

// Closes an HDF5 handle when it goes out of scope.
struct Handle {
  hid_t id = -1;
  herr_t (*close)(hid_t) = nullptr;
  ~Handle() {
    if (id >= 0) close(id);
  }
};

}  // namespace

std::string LoadHdf5(const std::string& path, const std::string& dataset, SourceArray& array) {
  if (dataset.empty()) return "needs --dataset PATH to name the dataset to import";
  // The library would print its own error stack; the importer says what failed in its place.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  if (H5Fis_hdf5(path.c_str()) <= 0) return "is not an HDF5 file";
  Handle file{H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose};
  if (file.id < 0) return "cannot be opened as an HDF5 file";
  if (H5Lexists(file.id, dataset.c_str(), H5P_DEFAULT) <= 0)
    return "holds no dataset '" + dataset + "'";
  Handle data{H5Dopen2(file.id, dataset.c_str(), H5P_DEFAULT), H5Dclose};
  if (data.id < 0) return "'" + dataset + "' is not a dataset";
  Handle type{H5Dget_type(data.id), H5Tclose};
  H5T_class_t typeClass = H5Tget_class(type.id);
  if (typeClass != H5T_INTEGER && typeClass != H5T_FLOAT)
    return "dataset '" + dataset + "' holds no integers or floating-point numbers";
  Handle space{H5Dget_space(data.id), H5Sclose};
  int rank = H5Sget_simple_extent_ndims(space.id);
  if (rank != 3) return "dataset '" + dataset + "' has " + std::to_string(rank) + " axes, not 3";
  hsize_t dims[3];
  H5Sget_simple_extent_dims(space.id, dims, nullptr);
  int64_t count = 1;
  for (int axis = 0; axis < 3; ++axis) {
    array.shape[axis] = int64_t(dims[axis]);
    if (array.shape[axis] < 1) return "dataset '" + dataset + "' is empty";
    count *= array.shape[axis];
  }
  array.strides[0] = array.shape[1] * array.shape[2];
  array.strides[1] = array.shape[2];
  array.strides[2] = 1;
  if (!AllocateValues(array, count)) return "needs more memory than there is for its values";
  if (H5Dread(data.id, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, array.values.get()) < 0)
    return "dataset '" + dataset + "' cannot be read as single-precision values";
  size_t elementBytes = H5Tget_size(type.id);
  array.description = "HDF5 dataset " + dataset + ", " +
                      (typeClass == H5T_FLOAT ? "float" : "integer") + std::to_string(8 * elementBytes) +
                      ", row-major";
  if (typeClass == H5T_INTEGER && elementBytes >= 4) {
    // Single precision holds every integer up to 2^24; beyond it the library has rounded.
    int64_t beyond = 0;
    for (int64_t index = 0; index < count; ++index)
      if (std::fabs(array.values[index]) > 16777216.0f) ++beyond;
    if (beyond > 0)
      array.warnings.push_back(std::to_string(beyond) +
                               " integers lie beyond 16777216 in magnitude and may be rounded to single precision");
  }
  return "";
}

}  // namespace importer

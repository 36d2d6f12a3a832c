// The HDF5 loader: one dataset of three axes (or one volume of four), row-major as HDF5 stores
// it, read a plane at a time in its own type and converted as the other formats are. Only data
// inside the file is read: external storage, virtual datasets and external links are refused.
#include <algorithm>
#include <string>
#include <vector>

#include <hdf5.h>

#include "array_sources.h"
#include "element_conversion.h"
#include "input_file.h"

namespace importer {

namespace {

constexpr int64_t kPlaneBlockBytes = int64_t(4) << 20;   // planes read at a time, at least one
constexpr int64_t kMaxInflation = 1032;

// Closes an HDF5 handle when it goes out of scope.
struct Handle {
  hid_t id = -1;
  herr_t (*close)(hid_t) = nullptr;
  ~Handle() {
    if (id >= 0) close(id);
  }
};

// The datasets reached from the root by hard links only.
struct DatasetList {
  std::vector<std::string> paths;
};

}  // namespace

static herr_t noteDataset(hid_t root, const char* name, const H5L_info_t* info, void* context) {
  if (info->type != H5L_TYPE_HARD) return 0;
  Handle object{H5Oopen(root, name, H5P_DEFAULT), H5Oclose};
  if (object.id >= 0 && H5Iget_type(object.id) == H5I_DATASET)
    static_cast<DatasetList*>(context)->paths.push_back(std::string("/") + name);
  return 0;
}

// Refuses to follow a link into another file.
static herr_t refuseExternalLink(const char*, const char*, const char*, const char*, unsigned*, hid_t, void* context) {
  *static_cast<bool*>(context) = true;
  return -1;
}

// The loader's element type of an HDF5 integer or float type; false for the others.
static bool elementType(hid_t type, ElementType& element, hid_t& memoryType) {
  const H5T_class_t typeClass = H5Tget_class(type);
  const size_t size = H5Tget_size(type);
  if (typeClass == H5T_FLOAT) {
    if (size == 4) element = ElementType::Float32, memoryType = H5T_NATIVE_FLOAT;
    else if (size == 8) element = ElementType::Float64, memoryType = H5T_NATIVE_DOUBLE;
    else return false;
    return true;
  }
  if (typeClass != H5T_INTEGER) return false;
  const bool isSigned = H5Tget_sign(type) == H5T_SGN_2;
  switch (size) {
    case 1: element = isSigned ? ElementType::Int8 : ElementType::UInt8; memoryType = isSigned ? H5T_NATIVE_INT8 : H5T_NATIVE_UINT8; return true;
    case 2: element = isSigned ? ElementType::Int16 : ElementType::UInt16; memoryType = isSigned ? H5T_NATIVE_INT16 : H5T_NATIVE_UINT16; return true;
    case 4: element = isSigned ? ElementType::Int32 : ElementType::UInt32; memoryType = isSigned ? H5T_NATIVE_INT32 : H5T_NATIVE_UINT32; return true;
    case 8: element = isSigned ? ElementType::Int64 : ElementType::UInt64; memoryType = isSigned ? H5T_NATIVE_INT64 : H5T_NATIVE_UINT64; return true;
  }
  return false;
}

// Whether the dataset keeps its elements in this file; "" or the reason it is refused.
static std::string checkStorage(hid_t data, const std::string& name) {
  Handle creation{H5Dget_create_plist(data), H5Pclose};
  if (creation.id < 0) return "dataset '" + name + "' cannot be read";
  if (H5Pget_layout(creation.id) == H5D_VIRTUAL)
    return "dataset '" + name + "' is virtual (its elements live in other datasets or files), which is refused";
  if (H5Pget_external_count(creation.id) != 0)
    return "dataset '" + name + "' keeps its elements in external files, which is refused";
  return "";
}

// The dataset's dimensions as three axes and the volume count; "" or the reason.
static std::string checkDimensions(hid_t space, const std::string& name, const Selection& selection,
                                   SourceArray& array, int64_t& volumeCount) {
  const int rank = H5Sget_simple_extent_ndims(space);
  if (rank != 3 && rank != 4)
    return "dataset '" + name + "' has " + std::to_string(rank) + " axes; 3, or 4 with --volume, can be imported";
  hsize_t dims[4] = {1, 1, 1, 1};
  if (H5Sget_simple_extent_dims(space, dims, nullptr) != rank) return "dataset '" + name + "' cannot be read";
  const int first = rank - 3;
  for (int axis = 0; axis < rank; ++axis)
    if (dims[axis] > hsize_t(kMaxFieldPoints))
      return "dataset '" + name + "' has more points than a field file can number (" +
             std::to_string(kMaxFieldPoints) + ")";
  volumeCount = rank == 4 ? int64_t(dims[0]) : 1;
  for (int axis = 0; axis < 3; ++axis) array.shape[axis] = int64_t(dims[first + axis]);
  if (volumeCount < 1) return "dataset '" + name + "' is empty";
  if (rank == 4 && selection.volume < 0)
    return "dataset '" + name + "' holds " + std::to_string(volumeCount) +
           " volumes along its first axis; pick one with --volume N (0 to " + std::to_string(volumeCount - 1) + ")";
  if (selection.volume >= volumeCount)
    return "dataset '" + name + "' holds " + std::to_string(volumeCount) +
           (volumeCount == 1 ? " volume" : " volumes") + "; --volume " + std::to_string(selection.volume) +
           " is not among them (0 to " + std::to_string(volumeCount - 1) + ")";
  int64_t count = 0;
  if (std::string failure = CheckedPointCount(array.shape, count); !failure.empty())
    return "dataset '" + name + "' " + failure;
  return "";
}

// Reads the planes of the first axis (of the chosen volume) in blocks and converts them.
static std::string readPlanes(hid_t data, hid_t space, bool fourAxes, int64_t volume, ElementType type,
                              hid_t memoryType, const std::string& name, SourceArray& array) {
  const int64_t planePoints = array.shape[1] * array.shape[2];
  const int64_t elementBytes = ElementBytes(type);
  const int64_t planesPerBlock = std::clamp<int64_t>(kPlaneBlockBytes / (planePoints * elementBytes), 1, array.shape[0]);
  std::vector<unsigned char> block(size_t(planesPerBlock * planePoints * elementBytes));
  ConversionNotes notes;
  for (int64_t plane = 0; plane < array.shape[0]; plane += planesPerBlock) {
    const int64_t planes = std::min(planesPerBlock, array.shape[0] - plane);
    hsize_t start[4] = {0, 0, 0, 0}, count[4] = {1, 1, 1, 1};
    const int first = fourAxes ? 1 : 0;
    if (fourAxes) start[0] = hsize_t(volume);
    start[first] = hsize_t(plane);
    count[first] = hsize_t(planes);
    count[first + 1] = hsize_t(array.shape[1]);
    count[first + 2] = hsize_t(array.shape[2]);
    const hsize_t length = hsize_t(planes * planePoints);
    Handle memory{H5Screate_simple(1, &length, nullptr), H5Sclose};
    if (memory.id < 0 || H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, count, nullptr) < 0 ||
        H5Dread(data, memoryType, memory.id, space, H5P_DEFAULT, block.data()) < 0)
      return "dataset '" + name + "' cannot be read";
    ConvertElements(block.data(), int64_t(length), type,
                    H5Tget_order(memoryType) == H5T_ORDER_BE ? ByteOrder::Big : ByteOrder::Little,
                    array.values.get() + plane * planePoints, notes);
  }
  NoteConversion(notes, type, array.warnings);
  return "";
}

std::string LoadHdf5(const std::string& path, const Selection& selection, SourceArray& array) {
  // The library would print its own error stack; the importer says what failed in its place.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  InputFile input;
  if (std::string failure = OpenInput(path, input); !failure.empty()) return failure;
  if (H5Fis_hdf5(path.c_str()) <= 0) return "is not an HDF5 file";
  Handle file{H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose};
  if (file.id < 0) return "cannot be opened as an HDF5 file";
  std::string name = selection.dataset;
  if (name.empty()) {
    DatasetList list;
    if (H5Lvisit(file.id, H5_INDEX_NAME, H5_ITER_INC, noteDataset, &list) < 0) return "cannot be read as an HDF5 file";
    if (list.paths.empty()) return "holds no dataset";
    if (list.paths.size() > 1) {
      std::string names;
      for (size_t index = 0; index < list.paths.size() && index < 8; ++index)
        names += (index == 0 ? "" : ", ") + list.paths[index];
      if (list.paths.size() > 8) names += ", ...";
      return "holds " + std::to_string(list.paths.size()) + " datasets (" + names +
             "); name the one to import with --dataset PATH";
    }
    name = list.paths[0];
  }
  bool externalLink = false;
  Handle access{H5Pcreate(H5P_DATASET_ACCESS), H5Pclose};
  if (access.id < 0 || H5Pset_elink_cb(access.id, refuseExternalLink, &externalLink) < 0)
    return "cannot be opened as an HDF5 file";
  Handle data{H5Dopen2(file.id, name.c_str(), access.id), H5Dclose};
  if (externalLink) return "reaches '" + name + "' through a link to another file, which is refused";
  if (data.id < 0) return "holds no dataset '" + name + "'";
  if (std::string failure = checkStorage(data.id, name); !failure.empty()) return failure;
  Handle type{H5Dget_type(data.id), H5Tclose};
  ElementType element = ElementType::Float32;
  hid_t memoryType = H5T_NATIVE_FLOAT;
  if (!elementType(type.id, element, memoryType))
    return "dataset '" + name + "' holds no integers or floating-point numbers of 1, 2, 4 or 8 bytes";
  Handle space{H5Dget_space(data.id), H5Sclose};
  int64_t volumeCount = 1;
  if (std::string failure = checkDimensions(space.id, name, selection, array, volumeCount); !failure.empty())
    return failure;
  // What the file stores for the dataset bounds what reading it can give: compressed chunks
  // inflate at most about 1032 times (deflate's bound), and chunks never written are not an array.
  int64_t datasetBytes = 0;
  const bool overflows = __builtin_mul_overflow(array.shape[0] * array.shape[1] * array.shape[2] * ElementBytes(element),
                                                volumeCount, &datasetBytes);
  const int64_t storedBytes = int64_t(H5Dget_storage_size(data.id));
  if (overflows || datasetBytes / kMaxInflation > storedBytes)
    return "dataset '" + name + "' stores " + std::to_string(storedBytes) + " bytes for " +
           std::to_string(datasetBytes) + " bytes of elements: its dimensions are not what the file holds";
  SetStrides(array, StorageOrder::RowMajor);
  if (!AllocateValues(array, array.shape[0] * array.shape[1] * array.shape[2]))
    return "needs more memory than there is for its values";
  const bool fourAxes = H5Sget_simple_extent_ndims(space.id) == 4;
  if (std::string failure = readPlanes(data.id, space.id, fourAxes, std::max<int64_t>(selection.volume, 0),
                                       element, memoryType, name, array);
      !failure.empty())
    return failure;
  array.description = "HDF5 dataset " + name + ", " + ElementTypeName(element) + ", row-major" +
                      (fourAxes ? ", volume " + std::to_string(selection.volume) : "");
  return "";
}

}  // namespace importer

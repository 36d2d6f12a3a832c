// The NIfTI-1 and NIfTI-2 loader (.nii, .nii.gz, .hdr/.img): the library reads the header; the
// voxels are read here, raw, so that no value is changed before the importer has looked at it
// (the library's own reader turns NaN and infinities into 0). The voxel grid comes from the
// sform, else the qform, else the voxel sizes alone.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <nifti2_io.h>

#include "array_sources.h"
#include "element_conversion.h"
#include "input_file.h"

namespace importer {

namespace {

// Deflate packs at most about 1032 bytes into one: a compressed image whose header promises
// more than that cannot hold what it says.
constexpr int64_t kMaxDeflateRatio = 1032;
constexpr int64_t kGzipBlockBytes = int64_t(4) << 20;
// The library's code for an image stored most significant byte first (its header keeps the name
// to itself).
constexpr int kBigEndianCode = 2;

// Frees the library's image when it goes out of scope.
struct Image {
  nifti_image* image = nullptr;
  ~Image() {
    if (image != nullptr) nifti_image_free(image);
  }
};

}  // namespace

// The loader's element type for a NIfTI datatype code; false for complex, RGB and the others.
static bool elementType(int datatype, ElementType& type) {
  switch (datatype) {
    case DT_INT8: type = ElementType::Int8; return true;
    case DT_UINT8: type = ElementType::UInt8; return true;
    case DT_INT16: type = ElementType::Int16; return true;
    case DT_UINT16: type = ElementType::UInt16; return true;
    case DT_INT32: type = ElementType::Int32; return true;
    case DT_UINT32: type = ElementType::UInt32; return true;
    case DT_INT64: type = ElementType::Int64; return true;
    case DT_UINT64: type = ElementType::UInt64; return true;
    case DT_FLOAT32: type = ElementType::Float32; return true;
    case DT_FLOAT64: type = ElementType::Float64; return true;
  }
  return false;
}

// Spacing and origin per voxel axis from the image's transform to world coordinates.
static void takeGrid(const nifti_image& image, SourceArray& array) {
  const nifti_dmat44* transform = image.sform_code > 0   ? &image.sto_xyz
                                  : image.qform_code > 0 ? &image.qto_xyz
                                                         : nullptr;
  for (int axis = 0; axis < 3; ++axis) array.spacing[axis] = std::fabs(image.pixdim[axis + 1]);
  array.carriesGrid = true;
  if (transform == nullptr) return;
  bool diagonal = true;
  for (int row = 0; row < 3; ++row) {
    array.origin[row] = transform->m[row][3];
    for (int column = 0; column < 3; ++column)
      if (row != column && transform->m[row][column] != 0) diagonal = false;
  }
  if (!diagonal) {
    array.warnings.push_back(
        "the image is rotated or sheared in world space: the sidecar keeps the voxel sizes and the "
        "world position of the first voxel, not the rotation");
    return;
  }
  // A diagonal transform maps voxel axis a to world axis a; a negative entry runs it backwards.
  for (int axis = 0; axis < 3; ++axis) {
    array.spacing[axis] = transform->m[axis][axis];
    array.backwards[axis] = array.spacing[axis] < 0;
  }
}

// The header alone, as the library reads it; no extension and no voxel is read.
static nifti_image* readHeader(const std::string& path) {
  int version = 0;
  void* header = nifti_read_header(path.c_str(), &version, 0);
  if (header == nullptr) return nullptr;
  nifti_image* image = nullptr;
  if (version == 1) image = nifti_convert_n1hdr2nim(*static_cast<nifti_1_header*>(header), path.c_str());
  else if (version == 2) image = nifti_convert_n2hdr2nim(*static_cast<nifti_2_header*>(header), path.c_str());
  std::free(header);
  return image;
}

// The volumes of the image and the points of one, checked; "" or the reason.
static std::string checkDimensions(const nifti_image& image, const Selection& selection, SourceArray& array,
                                   int64_t& volumeCount) {
  const int64_t rank = image.dim[0];
  if (rank < 3 || rank > 7) return "holds " + std::to_string(rank) + " axes; a 3-D or 4-D image can be imported";
  for (int axis = 0; axis < 3; ++axis) array.shape[axis] = image.dim[axis + 1];
  for (int axis = 5; axis <= rank; ++axis)
    if (image.dim[axis] != 1)
      return "holds " + std::to_string(rank) + " axes (axis " + std::to_string(axis) + " of " +
             std::to_string(image.dim[axis]) + "); a 3-D or 4-D image can be imported";
  volumeCount = rank >= 4 ? image.dim[4] : 1;
  if (volumeCount < 1) return "holds no volume (its fourth axis has " + std::to_string(volumeCount) + ")";
  if (volumeCount > 1 && selection.volume < 0)
    return "holds " + std::to_string(volumeCount) + " volumes; pick one with --volume N (0 to " +
           std::to_string(volumeCount - 1) + ")";
  if (selection.volume >= volumeCount)
    return "holds " + std::to_string(volumeCount) + (volumeCount == 1 ? " volume" : " volumes") +
           "; --volume " + std::to_string(selection.volume) + " is not among them (0 to " +
           std::to_string(volumeCount - 1) + ")";
  int64_t count = 0;
  return CheckedPointCount(array.shape, count);
}

// Reads count voxels of a compressed image from offset, a block at a time.
static std::string readCompressed(const std::string& name, int64_t offset, int64_t count, ElementType type,
                                  ByteOrder byteOrder, float* values, ConversionNotes& notes) {
  znzFile file = znzopen(name.c_str(), "rb", 1);
  if (znz_isnull(file)) return "cannot be opened";
  std::string failure;
  if (offset > LONG_MAX || znzseek(file, long(offset), SEEK_SET) < 0) failure = "ends before its first voxel";
  const int64_t elementBytes = ElementBytes(type);
  std::vector<unsigned char> block(size_t(std::min(count * elementBytes, kGzipBlockBytes)));
  for (int64_t done = 0; failure.empty() && done < count;) {
    int64_t length = std::min(count - done, int64_t(block.size()) / elementBytes);
    if (int64_t(znzread(block.data(), 1, size_t(length * elementBytes), file)) != length * elementBytes) {
      failure = "ends before its last voxel";
      break;
    }
    ConvertElements(block.data(), length, type, byteOrder, values + done, notes);
    done += length;
  }
  znzclose(file);
  return failure;
}

std::string LoadNifti(const std::string& path, const Selection& selection, SourceArray& array) {
  nifti_set_debug_level(0);
  InputFile header;
  if (std::string failure = OpenInput(path, header); !failure.empty()) return failure;
  Image image{readHeader(path)};
  if (image.image == nullptr) return "is not a NIfTI image the library can read";
  ElementType type = ElementType::Float32;
  if (!elementType(image.image->datatype, type))
    return std::string("holds voxels of type ") + nifti_datatype_string(image.image->datatype) +
           "; only integers, float32 and float64 can be imported";
  int64_t volumeCount = 1;
  if (std::string failure = checkDimensions(*image.image, selection, array, volumeCount); !failure.empty())
    return failure;

  // The voxels are in the header's own file or in the image file beside it.
  std::string dataName = path;
  if (image.image->nifti_type == NIFTI_FTYPE_NIFTI1_2 || image.image->nifti_type == NIFTI_FTYPE_NIFTI2_2 ||
      image.image->nifti_type == NIFTI_FTYPE_ANALYZE) {
    char* found = nifti_findimgname(path.c_str(), image.image->nifti_type);
    if (found == nullptr) return "has no image file beside it (.img)";
    dataName = found;
    std::free(found);
  }
  InputFile data;
  if (std::string failure = OpenInput(dataName, data); !failure.empty()) return dataName + " " + failure;
  const int64_t count = array.shape[0] * array.shape[1] * array.shape[2];
  const int64_t volumeBytes = count * ElementBytes(type);
  const int64_t offset = image.image->iname_offset;
  int64_t imageBytes = 0;
  if (offset < 0 || __builtin_mul_overflow(volumeBytes, volumeCount, &imageBytes) ||
      __builtin_add_overflow(imageBytes, offset, &imageBytes))
    return "has a header whose sizes overflow";
  const bool compressed = nifti_is_gzfile(dataName.c_str()) != 0;
  if (!compressed && imageBytes > data.byteCount)
    return "ends before its last voxel: its header places " + std::to_string(imageBytes - offset) +
           " bytes of voxels at offset " + std::to_string(offset) + ", the file holds " +
           std::to_string(data.byteCount) + " bytes";
  if (compressed && imageBytes / kMaxDeflateRatio > data.byteCount)
    return "says it holds " + std::to_string(imageBytes) + " bytes, more than a compressed file of " +
           std::to_string(data.byteCount) + " bytes can: its header is damaged";

  if (!AllocateValues(array, count)) return "needs more memory than there is for its values";
  const ByteOrder byteOrder = image.image->byteorder == kBigEndianCode ? ByteOrder::Big : ByteOrder::Little;
  const int64_t volumeOffset = offset + std::max<int64_t>(selection.volume, 0) * volumeBytes;
  ConversionNotes notes;
  std::string failure = compressed ? readCompressed(dataName, volumeOffset, count, type, byteOrder,
                                                    array.values.get(), notes)
                                   : ReadElements(data, volumeOffset, count, type, byteOrder,
                                                  array.values.get(), WorkerCount(), notes);
  if (!failure.empty()) return failure;
  NoteConversion(notes, type, array.warnings);
  // Stored voxels scale to real values when the header gives a slope.
  const double slope = image.image->scl_slope, intercept = image.image->scl_inter;
  if (std::isfinite(slope) && slope != 0 && !(slope == 1 && intercept == 0)) {
    for (int64_t index = 0; index < array.valueCount; ++index)
      array.values[index] = float(double(array.values[index]) * slope + intercept);
  }
  // The first voxel axis is the fastest in the image's storage.
  SetStrides(array, StorageOrder::ColumnMajor);
  takeGrid(*image.image, array);
  array.description = std::string(image.image->nifti_type >= NIFTI_FTYPE_NIFTI2_1 ? "NIfTI-2 " : "NIfTI-1 ") +
                      ElementTypeName(type) + ", first voxel axis fastest" +
                      (volumeCount > 1 ? ", volume " + std::to_string(selection.volume) : "");
  return "";
}

}  // namespace importer

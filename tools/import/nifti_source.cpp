// The NIfTI-1 and NIfTI-2 loader (.nii, .nii.gz, .hdr/.img): the library reads the image and its
// header; the voxel grid comes from the sform, else the qform, else the voxel sizes alone.
#include <bit>
#include <cmath>
#include <string>

#include <nifti2_io.h>

#include "array_sources.h"
#include "element_conversion.h"

namespace importer {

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
    if (array.spacing[axis] < 0)
      array.warnings.push_back("voxel axis " + std::string(1, char('i' + axis)) +
                               " runs backwards in world space: its spacing in the sidecar is negative");
  }
}

std::string LoadNifti(const std::string& path, SourceArray& array) {
  nifti_set_debug_level(0);
  nifti_image* image = nifti_image_read(path.c_str(), 1);
  if (image == nullptr || image->data == nullptr) {
    if (image != nullptr) nifti_image_free(image);
    return "is not a NIfTI image the library can read";
  }
  std::string failure;
  ElementType type = ElementType::Float32;
  int64_t extra = 1;
  for (int axis = 4; axis <= image->dim[0] && axis < 8; ++axis) extra *= image->dim[axis];
  if (image->dim[0] < 3 || extra != 1) {
    failure = "holds " + std::to_string(image->dim[0]) + " axes; only a single 3-D volume can be imported";
  } else if (!elementType(image->datatype, type)) {
    failure = std::string("holds voxels of type ") + nifti_datatype_string(image->datatype) +
              "; only integers, float32 and float64 can be imported";
  } else {
    for (int axis = 0; axis < 3; ++axis) array.shape[axis] = image->dim[axis + 1];
    // The first voxel axis is the fastest in the image's storage.
    array.strides[0] = 1;
    array.strides[1] = array.shape[0];
    array.strides[2] = array.shape[0] * array.shape[1];
    ConversionNotes notes;
    if (!AllocateValues(array, image->nvox)) {
      nifti_image_free(image);
      return "needs more memory than there is for its values";
    }
    // The library has already put the bytes in the machine's order.
    ConvertElements(static_cast<const unsigned char*>(image->data), image->nvox, type,
                    std::endian::native == std::endian::little ? ByteOrder::Little : ByteOrder::Big,
                    array.values.get(), notes);
    NoteConversion(notes, type, array.warnings);
    // Stored voxels scale to real values when the header gives a slope.
    if (image->scl_slope != 0 && !(image->scl_slope == 1 && image->scl_inter == 0)) {
      for (int64_t index = 0; index < array.valueCount; ++index)
        array.values[index] = float(double(array.values[index]) * image->scl_slope + image->scl_inter);
    }
    takeGrid(*image, array);
    array.description = std::string(image->nifti_type >= NIFTI_FTYPE_NIFTI2_1 ? "NIfTI-2 " : "NIfTI-1 ") +
                        ElementTypeName(type) + ", first voxel axis fastest";
  }
  nifti_image_free(image);
  return failure;
}

}  // namespace importer

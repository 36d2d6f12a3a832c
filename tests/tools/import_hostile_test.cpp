// isomesh-import against inputs and outputs that must not hurt: lying headers, bombs, huge
// counts, pipes, links, the files a run needs, a write that fails halfway. Time and memory are
// bounded by the test runner, not asserted here.
#include <gtest/gtest.h>

#include <hdf5.h>
#include <nifti2_io.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "import_test_files.h"
#include "support/scratch_dir.h"
#include "tool_harness.h"

namespace {

namespace fs = std::filesystem;
using toolstest::ToolRun;

const std::string kImporter = std::string(ISOMESH_BINARY_DIR) + "/isomesh-import";

// The folder is read at each call, so a ScratchDir has to be alive by then: relative names in the
// arguments, in the setup code and in folderNames all resolve in that one folder.
ToolRun runTool(const std::vector<std::string>& arguments) {
  return toolstest::RunTool(kImporter, arguments, fs::current_path().string());
}

using importtest::NpyWithHeader;

// Shape text and element count are given apart so that they can disagree: "(2, 2, 2)" needs 8
// floats, so a count of 9 leaves 4 bytes over and 7 ends 4 bytes early. The zero bytes read as
// 0.0.
std::string npyFloats(const std::string& shape, size_t count) {
  return NpyWithHeader("{'descr': '<f4', 'fortran_order': False, 'shape': " + shape + ", }",
                       std::string(count * 4, '\0'));
}

// The names in the folder, the test harness's own streams left out.
std::vector<std::string> folderNames() {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(fs::current_path()))
    names.push_back(entry.path().filename().string());
  // A directory is listed in no fixed order, so two listings compare equal only when sorted. The
  // result holds names alone; a change inside a file shows only where a test also reads that file.
  std::sort(names.begin(), names.end());
  return names;
}

// A NIfTI-1 header for float32 voxels of the given dimensions and data offset.
nifti_1_header niftiHeader(const int64_t (&dims)[4], float voxelOffset) {
  // The library fills a consistent header from a 2 x 2 x 2 image, and only then are dimensions,
  // offset and magic overwritten, so the refusal comes from the fields under test. The last
  // argument 0 leaves the voxel data unallocated.
  const int64_t small[8] = {3, 2, 2, 2, 1, 1, 1, 1};
  nifti_image* image = nifti_make_new_nim(small, DT_FLOAT32, 0);
  nifti_1_header header;
  std::memset(&header, 0, sizeof header);
  EXPECT_EQ(nifti_convert_nim2n1hdr(image, &header), 0);
  nifti_image_free(image);
  // The first entry of dim counts the axes: {3, 4, 5, 1} gives 3, and a fourth dimension above 1
  // gives 4. The entries are 16-bit, so a dimension passed in must not exceed 32767.
  header.dim[0] = short(dims[3] > 1 ? 4 : 3);
  for (int axis = 0; axis < 4; ++axis) header.dim[axis + 1] = short(dims[axis]);
  header.vox_offset = voxelOffset;
  std::memcpy(header.magic, "n+1\0", 4);
  return header;
}

// The 348-byte header and the four bytes after it bring the data to offset 352, which the
// compressed cases declare. dataBytes need not match the dimensions.
std::string niftiFile(const nifti_1_header& header, size_t dataBytes) {
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  bytes += std::string(4, '\0');   // no extensions
  return bytes + std::string(dataBytes, '\0');
}

// The 1 given to znzopen selects gzip. The ASSERT macros need a function returning void and leave
// only this helper when they fail, not the test that called it.
void writeCompressed(const std::string& name, const std::string& bytes) {
  znzFile file = znzopen(name.c_str(), "wb", 1);
  ASSERT_FALSE(znz_isnull(file));
  ASSERT_EQ(znzwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  znzclose(file);
}

// An HDF5 file with one float dataset /data of the given dimensions, its creation list set up
// by configure; nothing is written into it unless fill is set.
void writeHdf5(const std::string& name, std::vector<hsize_t> dims, const std::function<void(hid_t)>& configure,
               bool fill = false) {
  hid_t file = H5Fcreate(name.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  hid_t space = H5Screate_simple(int(dims.size()), dims.data(), nullptr);
  hid_t creation = H5Pcreate(H5P_DATASET_CREATE);
  // configure has to run before the dataset is created, since layout, filters and external files
  // are fixed at creation.
  if (configure) configure(creation);
  hid_t data = H5Dcreate2(file, "/data", H5T_IEEE_F32LE, space, H5P_DEFAULT, creation, H5P_DEFAULT);
  ASSERT_GE(data, 0);
  if (fill) {
    std::vector<float> values(size_t(dims[0] * dims[1] * dims[2]), 1.0f);
    ASSERT_GE(H5Dwrite(data, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0);
  }
  // The handles are closed before the tool opens the file in its own process; HDF5 keeps a file
  // open while a dataset in it is still open.
  H5Dclose(data);
  H5Pclose(creation);
  H5Sclose(space);
  H5Fclose(file);
}

// Each input is refused with its reason before it can cost time or memory, and nothing is written.
TEST(ImportHostileInputTest, LyingHeadersBombsPipesAndForeignDataAreRefused) {
  struct Case {
    const char* label;
    std::function<void()> make;
    std::vector<std::string> arguments;
    const char* message;
  };
  // The explicit length 12 keeps the zero byte inside the first literal: six magic bytes, version
  // 2.0 and a four-byte length. 100000 cubed is 10^15 and still fits 64 bits, while 4294967296
  // squared is 2^64, which wraps to 0 in a plain 64-bit product. Opening a pipe for reading
  // normally waits for a writer, and none comes, so the pipe cases end only if the tool refuses
  // without such an open.
  const Case cases[] = {
      {"npy header length 0xFFFFFFFF",
       [] { toolstest::WriteBytes("a.npy", std::string("\x93NUMPY\x02\x00\xff\xff\xff\xff", 12)); },
       {"a.npy"}, "says its header is 4294967295 bytes long, but the file holds 0 bytes"},
      {"npy shape 4.5", [] { toolstest::WriteBytes("a.npy", npyFloats("(4.5, 2, 2)", 16)); }, {"a.npy"},
       "which is not a list of whole counts"},
      {"npy negative shape", [] { toolstest::WriteBytes("a.npy", npyFloats("(-1, 2, 2)", 4)); }, {"a.npy"},
       "which is not a list of whole counts"},
      {"npy bytes after the data", [] { toolstest::WriteBytes("a.npy", npyFloats("(2, 2, 2)", 9)); }, {"a.npy"},
       "holds 4 bytes after its last element"},
      {"npy data cut short", [] { toolstest::WriteBytes("a.npy", npyFloats("(2, 2, 2)", 7)); }, {"a.npy"},
       "ends before its last element"},
      {"npy shape past the point limit", [] { toolstest::WriteBytes("a.npy", npyFloats("(100000, 100000, 100000)", 1)); },
       {"a.npy"}, "more points than a field file can number"},
      {"npy shape past 2^63", [] { toolstest::WriteBytes("a.npy", npyFloats("(4294967296, 4294967296, 4294967296)", 1)); },
       {"a.npy"}, "more points than a field file can number"},
      {"raw header past 2^63", [] { toolstest::WriteBytes("a.raw", std::string(32, '\0')); },
       {"a.raw", "--shape", "2,2,2", "--byte-order", "little", "--header-bytes", "9223372036854775807"},
       "holds 32 bytes, but the shape and type give 32 bytes of elements after 9223372036854775807 header bytes"},
      {"npy pipe", [] { ASSERT_EQ(mkfifo("a.npy", 0644), 0); }, {"a.npy"}, "is not a regular file"},
      {"raw pipe", [] { ASSERT_EQ(mkfifo("a.raw", 0644), 0); }, {"a.raw", "--shape", "2,2,2", "--type", "uint8"},
       "is not a regular file"},
      {"NIfTI pipe", [] { ASSERT_EQ(mkfifo("a.nii", 0644), 0); }, {"a.nii"}, "is not a regular file"},
      {"HDF5 pipe", [] { ASSERT_EQ(mkfifo("a.h5", 0644), 0); }, {"a.h5"}, "is not a regular file"},
      {"npy folder", [] { fs::create_directory("a.npy"); }, {"a.npy"}, "is not a regular file"},
      {"NIfTI voxels beyond the file",
       [] { toolstest::WriteBytes("a.nii", niftiFile(niftiHeader({3, 4, 5, 1}, 100000), 240)); }, {"a.nii"},
       "ends before its last voxel: its header places 240 bytes of voxels at offset 100000"},
      {"NIfTI gz bomb",
       [] { writeCompressed("a.nii.gz", niftiFile(niftiHeader({1000, 1000, 1000, 1}, 352), 1 << 20)); },
       {"a.nii.gz"}, "more than a compressed file of"},
      {"NIfTI past the point limit",
       [] { writeCompressed("a.nii.gz", niftiFile(niftiHeader({2000, 2000, 2000, 1}, 352), 64)); }, {"a.nii.gz"},
       "more points than a field file can number"},
      {"HDF5 dimensions past 2^63",
       [] {
         // The product is about 2^93 elements. A chunked layout lets HDF5 declare such a dataset
         // without space for it, because chunks take space when written and none is.
         writeHdf5("a.h5", {2147483647, 2147483647, 2147483647}, [](hid_t creation) {
           const hsize_t chunk[3] = {1, 1, 64};
           H5Pset_chunk(creation, 3, chunk);
         });
       },
       {"a.h5"}, "more points than a field file can number"},
      {"HDF5 chunks never written",
       [] {
         // 1024 · 1024 · 256 elements of 4 bytes are the 1073741824 bytes in the expected message,
         // while no chunk has been stored.
         writeHdf5("a.h5", {1024, 1024, 256}, [](hid_t creation) {
           const hsize_t chunk[3] = {64, 64, 64};
           H5Pset_chunk(creation, 3, chunk);
           H5Pset_deflate(creation, 9);
         });
       },
       {"a.h5"}, "stores 0 bytes for 1073741824 bytes of elements"},
      {"HDF5 external storage",
       [] {
         // 240 bytes are 3 · 4 · 5 floats, so the external file covers the whole dataset and the
         // refusal is about where the elements live, not about missing ones.
         toolstest::WriteBytes("secret.txt", std::string(240, 's'));
         writeHdf5("a.h5", {3, 4, 5}, [](hid_t creation) { H5Pset_external(creation, "secret.txt", 0, 240); });
       },
       {"a.h5"}, "keeps its elements in external files, which is refused"},
      {"HDF5 virtual dataset",
       [] {
         // The source holds real values and the mapping is complete, so an importer that followed
         // it would find an ordinary array; the refusal has to rest on the layout itself.
         writeHdf5("b.h5", {3, 4, 5}, nullptr, true);
         writeHdf5("a.h5", {3, 4, 5}, [](hid_t creation) {
           const hsize_t dims[3] = {3, 4, 5};
           hid_t space = H5Screate_simple(3, dims, nullptr);
           H5Pset_virtual(creation, space, "b.h5", "/data", space);
           H5Sclose(space);
         });
       },
       {"a.h5"}, "is virtual"},
      {"HDF5 external link",
       [] {
         writeHdf5("b.h5", {3, 4, 5}, nullptr, true);
         hid_t file = H5Fcreate("a.h5", H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
         H5Lcreate_external("b.h5", "/data", file, "/link", H5P_DEFAULT, H5P_DEFAULT);
         H5Fclose(file);
       },
       {"a.h5", "--dataset", "/link"}, "through a link to another file, which is refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    // The order matters: the folder must exist before make writes into it, and the listing comes
    // after make so that the inputs stand on both sides of the later comparison.
    c.make();
    std::vector<std::string> before = folderNames();
    std::vector<std::string> arguments = c.arguments;
    // The output name goes second, so {"a.raw", "--shape", ...} becomes a.raw f.txt --shape ...,
    // with the options left behind both names.
    arguments.insert(arguments.begin() + 1, "f.txt");
    ToolRun result = runTool(arguments);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.standardError.find(c.message), std::string::npos) << result.standardError;
    EXPECT_EQ(folderNames(), before);
  }
}

// The outputs that --force must still leave alone: a device, a pipe, a folder, the array being
// imported (also through a second name), the run's inputs, and two outputs on one file.
TEST(ImportHostileOutputTest, ForceNeverReplacesSpecialFilesInputsOrSharedNames) {
  const std::string array = npyFloats("(2, 2, 2)", 8);
  struct Case {
    const char* label;
    std::function<void()> make;
    std::vector<std::string> arguments;
    const char* message;
  };
  // The hard links give a protected file another name, so a comparison of names alone would miss
  // them, and ./Velmoran.txt spells a reserved name differently. a.img is refused although only
  // a.hdr is named as input, and the text "h" is no valid header, so this check has to come before
  // the header is judged.
  const Case cases[] = {
      // A device node of the null device in the scratch folder (a pipe where nodes cannot be
      // made): a fault here must not take the machine's own /dev/null.
      {"a device",
       [] {
         if (mknod("f.txt", S_IFCHR | 0666, makedev(1, 3)) != 0) {
           ASSERT_EQ(mkfifo("f.txt", 0644), 0);
         }
       },
       {"a.npy", "f.txt"}, "is not a regular file"},
      {"a pipe", [] { ASSERT_EQ(mkfifo("f.txt", 0644), 0); }, {"a.npy", "f.txt"}, "is not a regular file"},
      {"a folder", [] { fs::create_directory("f.txt"); }, {"a.npy", "f.txt"}, "is not a regular file"},
      {"the array", [] {}, {"a.npy", "a.npy"}, "is an input of the import"},
      {"the array by a second name", [] { ASSERT_EQ(link("a.npy", "f.txt"), 0); }, {"a.npy", "f.txt"},
       "is an input of the import"},
      {"the sidecar on the array", [] { ASSERT_EQ(link("a.npy", "f.txt.json"), 0); }, {"a.npy", "f.txt"},
       "is an input of the import"},
      {"the image file of a header", [] { toolstest::WriteBytes("a.hdr", "h"), toolstest::WriteBytes("a.img", "i"); },
       {"a.hdr", "a.img"}, "is an input of the import"},
      {"the case table", [] { toolstest::WriteBytes("matcon.dat", "table"); }, {"a.npy", "matcon.dat"},
       "may not take the name of a run's input"},
      {"the level list as field file", [] {}, {"a.npy", "./Velmoran.txt"}, "may not take the name of a run's input"},
      {"the case table as sidecar", [] { ASSERT_EQ(link("matcon.dat", "f.txt.json"), 0); }, {"a.npy", "f.txt"},
       "is an input of the import"},
      {"two outputs on one file",
       [] {
         // The sidecar f.txt.json and the level list Velmoran.txt are made one file by a hard
         // link; --level is what brings the level list among the outputs.
         toolstest::WriteBytes("f.txt.json", "mine");
         ASSERT_EQ(link("f.txt.json", "Velmoran.txt"), 0);
       },
       {"a.npy", "f.txt", "--level", "0.5:m.msh"}, "two outputs would share this file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    dir.write("a.npy", array);
    dir.write("matcon.dat", "table");
    c.make();
    std::vector<std::string> before = folderNames();
    std::vector<std::string> arguments = c.arguments;
    // With --force in every case, the refusal cannot come from the plain rule against replacing
    // existing files.
    arguments.push_back("--force");
    ToolRun result = runTool(arguments);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.standardError.find(c.message), std::string::npos) << result.standardError;
    EXPECT_EQ(folderNames(), before);
    EXPECT_EQ(dir.read("a.npy"), array);
    EXPECT_EQ(dir.read("matcon.dat"), "table");
  }
}

// Without --force the link counts as an existing output. With it, the link itself gives way to a
// new regular file and the file it pointed to keeps its text.
TEST(ImportHostileOutputTest, ALinkIsReplacedNotWrittenThrough) {
  ScratchDir dir;
  dir.write("a.npy", npyFloats("(2, 2, 2)", 8));
  dir.write("target.txt", "keep");
  ASSERT_EQ(symlink("target.txt", "f.txt"), 0);
  ToolRun refused = runTool({"a.npy", "f.txt"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_NE(refused.standardError.find("exists already (--force replaces it)"), std::string::npos);
  ToolRun result = runTool({"a.npy", "f.txt", "--force"});
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_EQ(dir.read("target.txt"), "keep");
  // symlink_status looks at the link itself; a check that followed it would also pass if f.txt
  // were still a link to target.txt.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("f.txt")));
  EXPECT_EQ(dir.read("f.txt").substr(0, 3), "8\r\n");
}

// A write that fails halfway (here the file-size limit) gives status 1 with the reason and
// leaves the previous outputs as they were, with no temporary file behind.
TEST(ImportHostileOutputTest, AFailedWriteLeavesThePreviousOutputs) {
  ScratchDir dir;
  // 262144 values need at least one character each, well beyond a limit of 64 blocks of 512 or
  // 1024 bytes.
  dir.write("a.npy", npyFloats("(64, 64, 64)", 64 * 64 * 64));
  dir.write("f.txt", "mine");
  dir.write("f.txt.json", "my sidecar");
  std::vector<std::string> before = folderNames();
  // Ignoring XFSZ makes an oversized write fail with an error instead of killing the process, and
  // an ignored signal stays ignored across exec. kImporter arrives as $0, and exec replaces the
  // shell, so the exit status is the tool's own.
  ToolRun result = toolstest::RunTool(
      "/bin/sh", {"-c", "ulimit -f 64; trap '' XFSZ; exec \"$0\" a.npy f.txt --force", kImporter},
      fs::current_path().string());
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.standardError.find("f.txt: cannot be written"), std::string::npos) << result.standardError;
  EXPECT_EQ(dir.read("f.txt"), "mine");
  EXPECT_EQ(dir.read("f.txt.json"), "my sidecar");
  EXPECT_EQ(folderNames(), before);
}

// Under an address-space limit the import either gives the bytes it gives without one or is
// refused for memory with status 1, whatever the limit: it is never killed, never half written.
TEST(ImportHostileOutputTest, UnderAMemoryLimitTheBytesOrAClearRefusal) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves far more address space than any limit tried";
#else
  ScratchDir dir;
  // Repeating the byte 0x3f gives a finite double, about 0.00048, in either byte order, and 2 MiB
  // of elements.
  dir.write("a.npy", NpyWithHeader("{'descr': '<f8', 'fortran_order': False, 'shape': (64, 64, 64), }",
                                   std::string(64 * 64 * 64 * 8, '\x3f')));
  ASSERT_EQ(runTool({"a.npy", "free.txt"}).exitStatus, 0);
  const std::string expected = dir.read("free.txt");
  int succeeded = 0;
  auto underLimit = [](int megabytes, const std::string& arguments) {
    return toolstest::RunTool(
        "/bin/sh", {"-c", "ulimit -v " + std::to_string(megabytes * 1024) + "; exec \"$0\" " + arguments, kImporter},
        fs::current_path().string());
  };
  for (int megabytes = 10; megabytes <= 400; megabytes += 10) {
    SCOPED_TRACE(std::to_string(megabytes) + " MB");
    // Below what the program and its libraries need to start at all there is nothing to judge.
    if (underLimit(megabytes, "--help").exitStatus != 0) continue;
    ToolRun result = underLimit(megabytes, "a.npy f.txt --force");
    if (result.exitStatus == 0) {
      ++succeeded;
      EXPECT_TRUE(dir.read("f.txt") == expected);
    } else {
      EXPECT_EQ(result.exitStatus, 1) << result.standardError;
      EXPECT_NE(result.standardError.find("memory"), std::string::npos) << result.standardError;
    }
    for (const std::string& name : folderNames()) EXPECT_EQ(name.find(".partial-"), std::string::npos) << name;
  }
  // Skipped limits judge nothing and refusals pass as well, so without this the loop could pass
  // with no import ever completed.
  EXPECT_GT(succeeded, 0);
#endif
}

}  // namespace

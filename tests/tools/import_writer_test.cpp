// The field file writer in process: the same bytes on every thread count (those the importer
// wrote before it wrote in parallel at offsets), and its header read back by a run's own
// statements.
#include <gtest/gtest.h>

#include <string>

#include "field_writer.h"
#include "platform/platform.h"
#include "program_reading.h"
#include "support/scratch_dir.h"

namespace {

// A 50 x 60 x 50 array (three chunks of records and a part) of values whose texts differ in
// length, as the importer loads a row-major .npy.
importer::SourceArray fractionalArray() {
  importer::SourceArray array;
  array.shape[0] = 50, array.shape[1] = 60, array.shape[2] = 50;
  importer::SetStrides(array, importer::StorageOrder::RowMajor);
  EXPECT_TRUE(importer::AllocateValues(array, 50 * 60 * 50));
  for (int64_t i = 0; i < 50; ++i)
    for (int64_t j = 0; j < 60; ++j)
      for (int64_t k = 0; k < 50; ++k)
        array.values[(i * 60 + j) * 50 + k] = float(double(i * 1000 + j * 31 + k) / 7.0);
  return array;
}

uint64_t fnv1a(const std::string& bytes) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (unsigned char byte : bytes) hash = (hash ^ byte) * 0x100000001b3u;
  return hash;
}

std::string writtenBytes(const importer::SourceArray& array, const importer::FieldPlan& plan, int workers) {
  importer::FieldHeader header;
  EXPECT_EQ(importer::PlanHeader(array, plan, header), "");
  ScratchDir dir;
  platform::File file, retired;
  platform::OpenFailure failure;
  EXPECT_EQ(platform::OpenReplacing("f.txt", file, retired, failure), 0);
  importer::WriteSummary summary;
  EXPECT_EQ(importer::WriteFieldValues(array, plan, header, workers, file, summary), "");
  EXPECT_EQ(platform::Close(file), 0);
  std::string bytes = dir.read("f.txt");
  EXPECT_EQ(summary.byteCount, int64_t(bytes.size()));
  return bytes;
}

TEST(ImportWriterTest, EveryThreadCountWritesTheSameBytesAsBefore) {
  importer::SourceArray array = fractionalArray();
  struct Case {
    int axes[3];
    const char* comment;
    uint64_t hash;   // of the file the importer wrote before it wrote at offsets
  };
  const Case cases[] = {
      {{0, 1, 2}, "isomesh-import: a.npy, NumPy <f4 row-major, field axes i,j,k, index units", 0xc7a6dd93928ffd88u},
      {{2, 0, 1}, "isomesh-import: a.npy, NumPy <f4 row-major, field axes k,i,j, index units", 0xc29a78e840e7142eu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    importer::FieldPlan plan;
    for (int axis = 0; axis < 3; ++axis) plan.axes[axis] = c.axes[axis];
    plan.comment = c.comment;
    std::string one = writtenBytes(array, plan, 1);
    EXPECT_EQ(one.size(), 1510624u);
    EXPECT_EQ(fnv1a(one), c.hash);
    for (int workers : {2, 3, 16}) EXPECT_TRUE(writtenBytes(array, plan, workers) == one) << workers << " workers";
  }
}

TEST(ImportWriterTest, HeaderIsReadBackByTheRunsOwnStatements) {
  importer::ProgramHeader header;
  ASSERT_TRUE(importer::ProgramReadHeader("896\r\n31.5 0.5, 3\r\n0.25\r\nany text 1 2\r\n", header));
  EXPECT_EQ(header.np, 896);
  EXPECT_EQ(header.halfExtents[0], 31.5f);
  EXPECT_EQ(header.halfExtents[1], 0.5f);
  EXPECT_EQ(header.halfExtents[2], 3.0f);
  EXPECT_EQ(header.spacing, 0.25f);
  EXPECT_FALSE(importer::ProgramReadHeader("8\r\n0.5 0.5\r\n", header));   // the file ends in the header
  EXPECT_FALSE(importer::ProgramReadHeader("8\n0.5 0.5 0.5\n1\n\n", header));   // LF alone is no line end
}

}  // namespace

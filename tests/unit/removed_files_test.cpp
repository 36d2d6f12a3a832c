// The closer of deleted files: every file handed over is closed by the end, in order, whether the
// queue is full, the closer was never started, or it is started again; and the opening of a mesh
// file hands the deleted old file back to its caller.
#include "conversion/removed_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "conversion/mesh_writer.h"
#include "platform/posix_platform.h"
#include "support/fake_platform.h"
#include "support/scratch_dir.h"
#include "support/test_run.h"

namespace {

std::vector<int> openPipes(int count) {
  std::vector<int> descriptors;
  for (int index = 0; index < count; ++index) {
    int ends[2];
    if (pipe(ends) != 0) break;
    close(ends[1]);
    descriptors.push_back(ends[0]);
  }
  return descriptors;
}

bool isOpen(int descriptor) { return fcntl(descriptor, F_GETFD) != -1; }

int openDescriptorCount() {
  int count = 0;
  for (int descriptor = 0; descriptor < 4096; ++descriptor) count += isOpen(descriptor) ? 1 : 0;
  return count;
}

TEST(RemovedFilesTest, EveryFileHandedOverIsClosedByTheEnd) {
  RemovedFiles files;
  for (int round = 0; round < 2; ++round) {   // a finished closer starts again
    SCOPED_TRACE(round);
    ASSERT_TRUE(StartRemovedFiles(files));
    // More than the queue holds: the surplus is closed where it is handed over.
    std::vector<int> descriptors = openPipes(int(3 * kRemovedFilesWaiting));
    ASSERT_EQ(descriptors.size(), 3 * kRemovedFilesWaiting);
    for (int descriptor : descriptors) HandOverRemoved(&files, posix::FileOf(descriptor));
    FinishRemovedFiles(files);
    for (int descriptor : descriptors) EXPECT_FALSE(isOpen(descriptor)) << descriptor;
  }
  // Without a closer, or not started, a file is closed at once.
  std::vector<int> descriptors = openPipes(2);
  HandOverRemoved(nullptr, posix::FileOf(descriptors[0]));
  HandOverRemoved(&files, posix::FileOf(descriptors[1]));
  EXPECT_FALSE(isOpen(descriptors[0]));
  EXPECT_FALSE(isOpen(descriptors[1]));
}

TEST(RemovedFilesTest, OpeningAMeshFileHandsTheOldFileBackToItsCaller) {
  ScratchDir dir;
  DisarmFaults();
  Units& units = TestUnits();
  char name[kNameCharacters];
  std::memset(name, ' ', sizeof name);
  std::memcpy(name, "level.msh", 9);
  dir.write("level.msh", "an earlier mesh\r\n");
  platform::File retired = platform::kNoFile;
  ASSERT_EQ(OpenMeshFile(units, 1, name, retired), 0);
  ASSERT_NE(retired, platform::kNoFile);
  // The deleted old file, still open with its content, is the caller's to close.
  struct stat status;
  ASSERT_EQ(fstat(posix::DescriptorOf(retired), &status), 0);
  EXPECT_EQ(status.st_nlink, 0u);
  EXPECT_EQ(status.st_size, 17);
  platform::CloseRemoved(retired);
  ASSERT_EQ(CloseUnit(units, 1), 0);
  // A new file has no old one to hand back.
  char fresh[kNameCharacters];
  std::memset(fresh, ' ', sizeof fresh);
  std::memcpy(fresh, "fresh.msh", 9);
  ASSERT_EQ(OpenMeshFile(units, 2, fresh, retired), 0);
  EXPECT_EQ(retired, platform::kNoFile);
  // Without the caller's slot the old file is closed at once: only the unit's file stays open.
  const int before = openDescriptorCount();
  ASSERT_EQ(OpenMeshFile(units, 3, name), 0);
  EXPECT_EQ(openDescriptorCount(), before + 1);
  (void)CloseAllUnits(units);
}

}  // namespace

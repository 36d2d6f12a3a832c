// The closer of deleted files: every file handed over is closed by the end, in order, whether the
// queue is full, the closer was never started, or it is started again.
#include "textio/removed_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "platform/posix_platform.h"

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

}  // namespace

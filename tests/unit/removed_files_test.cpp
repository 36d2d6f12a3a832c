// The closer of deleted files: every file handed over is closed by the end, in order, whether the
// queue is full, the closer was never started, or it is started again; it holds no more than its
// capacity and empties on request; the opening of a mesh file hands the deleted old file back to
// its caller. And whole runs on several threads whose every level replaces an old file: under an
// open-file limit they end as one thread does, and the old files are all closed before the first
// write unless the disk surely takes the rest; with few file entries left they end as one thread
// does too.
#include "conversion/removed_files.h"

#include "../../tools/field/field_generator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conversion/mesh_writer.h"
#include "conversion/run.h"
#include "platform/posix_platform.h"
#include "support/console_redirect.h"
#include "support/fake_platform.h"
#include "support/scratch_dir.h"
#include "support/test_run.h"
#include "textio/error_numbers.h"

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

TEST(RemovedFilesTest, TheCloserHoldsItsCapacityAtMostAndEmptiesOnRequest) {
  struct Case {
    uint64_t openable;
    uint64_t spare;
    size_t capacity;
  };
  const Case cases[] = {{0, 1, 0},  {1, 1, 0},  {2, 1, 1},  {4, 1, 3},
                        {65, 1, 64}, {1000, 1, 64}, {UINT64_MAX, 1, 64}};
  for (const Case& c : cases)
    EXPECT_EQ(RemovedFilesCapacity(c.openable, c.spare), c.capacity) << c.openable;

  ScratchDir dir;
  dir.write("written", "");
  platform::File written = platform::kNoFile;
  platform::OpenFailure failure;
  ASSERT_EQ(platform::OpenFile(dir.file("written").c_str(), true, written, failure), 0);
  DisarmFaults();
  RemovedFiles files;
  ASSERT_TRUE(StartRemovedFiles(files));
  LimitRemovedFiles(files, 3);
  // The closer's closes wait for a write; those beyond its capacity are done here, at once.
  SetRemovedFileClosing(0, true);
  std::vector<int> descriptors = openPipes(7);
  ASSERT_EQ(descriptors.size(), 7u);
  for (int descriptor : descriptors) HandOverRemoved(&files, posix::FileOf(descriptor));
  for (size_t index = 0; index < descriptors.size(); ++index)
    EXPECT_EQ(isOpen(descriptors[index]), index < 3) << index;
  ASSERT_EQ(platform::WriteAt(written, 0, "x", 1), 0);
  DrainRemovedFiles(files);
  for (int descriptor : descriptors) EXPECT_FALSE(isOpen(descriptor)) << descriptor;
  EXPECT_EQ(RemovedFilesClosed(), 7);
  SetRemovedFileClosing(0, false);
  (void)platform::Close(written);
  FinishRemovedFiles(files);
  DrainRemovedFiles(files);   // a closer never started, or finished, holds nothing
}

TEST(RemovedFilesTest, TheSystemTellsTheFilesLeftToOpenAndTheFreeSpace) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const uint64_t inUse = uint64_t(openDescriptorCount());
  struct rlimit limit = saved;
  limit.rlim_cur = rlim_t(inUse + 10);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  const uint64_t before = platform::OpenableFileCount();
  std::vector<int> descriptors = openPipes(3);
  const uint64_t after = platform::OpenableFileCount();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(before, 10u);
  EXPECT_EQ(after, 10u - descriptors.size());
  for (int descriptor : descriptors) close(descriptor);

  ScratchDir dir;
  dir.write("file", "bytes");
  const int descriptor = open(dir.file("file").c_str(), O_RDONLY);
  ASSERT_GE(descriptor, 0);
  uint64_t freeBytes = 0;
  EXPECT_EQ(platform::FreeSpaceOf(posix::FileOf(descriptor), freeBytes), 0);
  EXPECT_GT(freeBytes, 0u);
  uint64_t freeEntries = 0;
  EXPECT_EQ(platform::FreeEntriesOf(posix::FileOf(descriptor), freeEntries), 0);
  EXPECT_GT(freeEntries, 0u);
  close(descriptor);
  EXPECT_NE(platform::FreeSpaceOf(posix::FileOf(descriptor), freeBytes), 0);   // closed
  EXPECT_NE(platform::FreeEntriesOf(posix::FileOf(descriptor), freeEntries), 0);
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

// The soft limit on open files, set for as long as it lives (0: as it was).
struct OpenFileLimit {
  struct rlimit saved;
  OpenFileLimit() { getrlimit(RLIMIT_NOFILE, &saved); }
  ~OpenFileLimit() { setrlimit(RLIMIT_NOFILE, &saved); }
  bool set(rlim_t soft) {
    if (soft == 0) return true;
    struct rlimit limit = saved;
    limit.rlim_cur = soft;
    return soft <= saved.rlim_max && setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }
};

// Whole runs in this process, every level's name holding an old file.
struct ReplacedFilesRunTest : ::testing::Test {
  ScratchDir dir;
  std::vector<std::string> meshNames;
  std::string oldMesh = "an earlier mesh\r\n";

  void SetUp() override {
    DisarmFaults();
    fieldgen::FieldRequest request;
    request.shape = fieldgen::FieldShape::Sphere;
    request.pointsPerAxis = 23;
    std::string field;
    auto emit = [&field](const char* block, size_t count) {
      field.append(block, count);
      return true;
    };
    ASSERT_TRUE(fieldgen::WriteFieldFile(request, fieldgen::kMinBlockBytes, emit));
    dir.write("matcon.dat", ReadWholeFile(ISOMESH_SOURCE_DIR "/data/matcon.dat"));
    dir.write("isomesh.msg", ReadWholeFile(ISOMESH_SOURCE_DIR "/data/isomesh.msg"));
    dir.write("field.txt", field);
  }

  void TearDown() override {
    SetFreeSpace(kSystemFreeSpace);
    SetFreeEntries(kSystemFreeEntries);
    SetRemovedFileClosing(0, false);
  }

  void levels(int32_t count) {
    // The last level cuts no cell: its file has no vertex.
    std::string list = std::to_string(count + 1) + "\r\n";
    meshNames.clear();
    for (int32_t level = 1; level <= count + 1; ++level) {
      meshNames.push_back("level-" + std::to_string(level) + ".msh");
      list += (level <= count ? "0." + std::to_string(level * 8 / count + 1) : std::string("99")) +
              " " + meshNames.back() + "\r\n";
    }
    dir.write("Velmoran.txt", list);
  }

  struct Outcome {
    int status = -1;
    Failure failure;
    std::string console;
    std::map<std::string, std::string> meshes;
    std::map<std::string, std::vector<std::pair<int64_t, size_t>>> writes;   // per file, in order
    int closedBeforeFirstWrite = -1;
    int closed = 0;
  };

  // A run on threadCount threads; with softLimit, under that limit on open files from after the
  // test's console is in place to the end of the run.
  Outcome convert(int threadCount, rlim_t softLimit = 0) {
    for (const std::string& name : meshNames) dir.write(name, oldMesh);
    Outcome outcome;
    {
      ConsoleRedirect console("field.txt\r\n");
      auto limit = std::make_unique<OpenFileLimit>();
      EXPECT_TRUE(limit->set(softLimit)) << softLimit;
      auto run = std::make_unique<::Run>();
      run->plan = MachinePlan();
      run->plan.threadCount = threadCount;
      run->plan.minimumParallelValues = 1;   // the parallel passes on this small field too
      run->plan.minimumParallelCells = 1;
      run->plan.minimumParallelTriangles = 1;
      RecordWriteCalls(true);
      DisarmFaults();
      outcome.status = ConvertFields(*run, outcome.failure);
      if (outcome.status == 0) outcome.status = CloseRemainingUnits(run->units, outcome.failure);
      if (outcome.status != 0) {
        char text[kDiagnosticBytes];
        (void)CloseFailedRun(run->units, run->messages, outcome.failure, text);
      }
      run.reset();
      limit.reset();
      outcome.closedBeforeFirstWrite = RemovedFilesClosedBeforeFirstWrite();
      outcome.closed = RemovedFilesClosed();
      for (const WriteCall& call : RecordedWriteCalls())
        outcome.writes[call.fileName].push_back({call.offset, call.byteCount});
      RecordWriteCalls(false);
      outcome.console = console.output();
    }
    for (const std::string& name : meshNames) outcome.meshes[name] = dir.read(name);
    return outcome;
  }

  static void expectSame(const Outcome& single, const Outcome& parallel, const std::string& trace) {
    EXPECT_EQ(parallel.status, single.status) << trace;
    EXPECT_EQ(parallel.failure.errorNumber, single.failure.errorNumber) << trace;
    EXPECT_EQ(parallel.failure.unitNumber, single.failure.unitNumber) << trace;
    EXPECT_EQ(parallel.failure.recordNumber, single.failure.recordNumber) << trace;
    EXPECT_EQ(parallel.failure.osError, single.failure.osError) << trace;
    EXPECT_EQ(parallel.console, single.console) << trace;
    for (const auto& [name, bytes] : single.meshes)
      EXPECT_TRUE(parallel.meshes.at(name) == bytes) << trace << ": " << name << " differs";
    EXPECT_TRUE(parallel.writes == single.writes) << trace << ": other write calls";
  }
};

TEST_F(ReplacedFilesRunTest, UnderAnOpenFileLimitEveryThreadCountEndsAsOneThread) {
  levels(11);
  const Outcome free = convert(1);
  ASSERT_EQ(free.status, 0) << free.failure.errorNumber;
  // The lowest limit one thread converts at: what this process holds with the test's console,
  // every level's file, and the little more one thread needs.
  const rlim_t held = rlim_t(openDescriptorCount()) + 3;
  rlim_t fitting = 0;
  for (rlim_t soft = held; soft < held + 3 * meshNames.size() && fitting == 0; ++soft)
    if (convert(1, soft).status == 0) fitting = soft;
  ASSERT_GE(fitting, held + meshNames.size());
  // The deleted files close slowly, so a closer that holds any beyond the spare ones is caught.
  SetRemovedFileClosing(10);
  for (rlim_t soft : {fitting - 1, fitting, fitting + 1, fitting + 4}) {
    const std::string trace = "limit " + std::to_string(int(soft - fitting)) + " from the lowest";
    const Outcome single = convert(1, soft);
    EXPECT_EQ(single.status == 0, soft >= fitting) << trace;
    if (single.status == 0) {
      EXPECT_TRUE(single.meshes == free.meshes) << trace;
    }
    for (int threads : {2, 4})
      expectSame(single, convert(threads, soft), trace + " on " + std::to_string(threads));
  }
}

TEST_F(ReplacedFilesRunTest, WithFewFileEntriesLeftEveryThreadCountEndsAsOneThread) {
  levels(11);
  const Outcome free = convert(1);
  ASSERT_EQ(free.status, 0) << free.failure.errorNumber;
  // The fewest free entries one thread converts with: each replacement makes its new file before
  // the old one is closed, and the old one's entry comes back when it is.
  uint64_t fitting = 0;
  for (uint64_t entries = 0; entries <= meshNames.size() && fitting == 0; ++entries) {
    SetFreeEntries(entries);
    if (convert(1).status == 0) fitting = entries;
  }
  EXPECT_EQ(fitting, 1u);
  ASSERT_GT(fitting, 0u);
  SetRemovedFileClosing(10);   // slow, so that a closer holding any old file is caught
  struct Case {
    int fromLowest;
    int osError;   // not 0: the count cannot be learned
  };
  for (const Case c : {Case{-1, 0}, Case{0, 0}, Case{1, 0}, Case{4, 0}, Case{0, EIO}}) {
    const std::string trace = std::to_string(c.fromLowest) + " entries from the lowest" +
                              (c.osError != 0 ? ", the count unknown" : "");
    SetFreeEntries(fitting + c.fromLowest, c.osError);
    const Outcome single = convert(1);
    EXPECT_EQ(single.status == 0, c.fromLowest >= 0) << trace;
    if (single.status == 0) {
      EXPECT_TRUE(single.meshes == free.meshes) << trace;
    } else {
      EXPECT_EQ(single.failure.osError, ENOSPC) << trace;
    }
    for (int threads : {2, 4}) {
      SetFreeEntries(fitting + c.fromLowest, c.osError);
      expectSame(single, convert(threads), trace + " on " + std::to_string(threads));
    }
  }
}

TEST_F(ReplacedFilesRunTest, TheOldFilesAreClosedBeforeTheFirstWriteUnlessTheDiskTakesTheRest) {
  levels(5);
  const Outcome single = convert(1);
  ASSERT_EQ(single.status, 0) << single.failure.errorNumber;
  // What the decision rests on: each file's length, known from its vertex count alone.
  uint64_t total = 0;
  for (const auto& [name, bytes] : single.meshes) {
    const size_t end = bytes.find("end coordinates\r\n");
    ASSERT_NE(end, std::string::npos) << name;
    int64_t vertexCount = -2;   // the header and "Coordinates"
    for (size_t at = bytes.find("\r\n"); at < end; at = bytes.find("\r\n", at + 2)) ++vertexCount;
    EXPECT_EQ(MeshFileBytes(vertexCount), bytes.size()) << name;
    total += bytes.size();
  }
  ASSERT_GT(single.writes.size(), 3u);
  ASSERT_GT(single.writes.begin()->second.size(), 2u);   // written during the sweep, not at the end
  ASSERT_EQ(single.meshes.at(meshNames.back()).size(), MeshFileBytes(0));

  struct Case {
    const char* what;
    uint64_t freeBytes;
    int osError;
    bool drained;
  };
  const Case cases[] = {
      {"no space", 0, 0, true},
      {"a byte less than the meshes", total - 1, 0, true},
      {"the space unknown", 0, EIO, true},
      {"ample space", uint64_t(1) << 40, 0, false},
  };
  for (const Case& c : cases) {
    SetFreeSpace(c.freeBytes, c.osError);
    // A drained closer shows itself by closing every old file before the first write, slow as
    // they are; one left to its work closes none before it, for its closes wait for that write.
    SetRemovedFileClosing(c.drained ? 20 : 0, !c.drained);
    const Outcome parallel = convert(4);
    expectSame(single, parallel, c.what);
    EXPECT_EQ(parallel.closed, int(meshNames.size())) << c.what;
    EXPECT_EQ(parallel.closedBeforeFirstWrite, c.drained ? int(meshNames.size()) : 0) << c.what;
  }
}

}  // namespace

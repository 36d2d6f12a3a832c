// The Win32 side of the seam: sharing rules, case-blind names, device names, read-only files,
// positions, the console handles and the PATH search.
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/win32_platform.h"
#include "support/fake_platform.h"
#include "support/scratch_dir.h"
#include "support/test_run.h"
#include "textio/diagnostics.h"
#include "textio/error_numbers.h"
#include "textio/units.h"

namespace {

// Drives the unit layer and the win32 functions beneath it against real files, handles and
// environment variables. The fixture's tests share one set of units: they connect a unit by
// number, write through it, close it and then read the bytes back through the scratch folder,
// which is also the current folder, since bare names reach its files. Counted deletions show that
// a refused open left the old file alone, and an armed fault makes a deletion fail on demand.
// Tests of positions, identities and sizes bypass the units and work on a platform::File, which
// they close themselves.
Units& units = TestUnits();

struct Win32UnitsTest : ::testing::Test {
  ScratchDir dir;
  void SetUp() override { DisarmFaults(); }
  // The units outlive a test, so one that stops at a failed ASSERT would leave them connected for
  // the next. TearDown runs before dir is destroyed, so the files are closed while their folder
  // still exists.
  void TearDown() override {
    (void)CloseAllUnits(units);
    DisarmFaults();
  }
};

// An opener of another kind than the program: shares nothing while it lives.
struct HeldFile {
  HANDLE handle;
  // Share mode 0 makes Windows refuse another open of the file until this handle closes.
  // OPEN_EXISTING creates nothing, so the file must be written first.
  explicit HeldFile(const std::string& name)
      : handle(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~HeldFile() {
    // CreateFileA reports failure with INVALID_HANDLE_VALUE, not with null, so a null test would
    // not do here.
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

TEST_F(Win32UnitsTest, SharingRulesGiveExclusiveUseWithinTheRunAndAgainstOtherOpeners) {
  ASSERT_EQ(OpenUnit(units, 1, "shared.txt", OpenStatus::Replace), 0);
  ASSERT_EQ(WriteTextRecord(units, 1, "first"), 0);
  EXPECT_EQ(OpenUnit(units, 2, "shared.txt", OpenStatus::Replace), errors::kFileInUse);
  // Refused by the file's identity rather than its spelling, and for Old as much as for Replace.
  EXPECT_EQ(OpenUnit(units, 3, "SHARED.TXT", OpenStatus::Old), errors::kFileInUse);
  ASSERT_EQ(CloseUnit(units, 1), 0);
  EXPECT_EQ(dir.read("shared.txt"), "first\r\n");

  dir.write("held.txt", "kept\r\n");
  {
    // The inner scope decides how long the file is held: the handle closes at its end, so the read
    // and the last open below find the file free.
    HeldFile holder("held.txt");
    ASSERT_NE(holder.handle, INVALID_HANDLE_VALUE);
    DisarmFaults();
    EXPECT_EQ(OpenUnit(units, 4, "held.txt", OpenStatus::Replace), errors::kFileInUse);
    EXPECT_EQ(OpenUnit(units, 4, "Held.Txt", OpenStatus::Old), errors::kFileInUse);
    // Tells a refusal made before a deletion from one that tried to delete and failed: both would
    // leave the file in place.
    EXPECT_EQ(CallCount(Op::Delete), 0) << "a held file was to be deleted";
  }
  EXPECT_EQ(dir.read("held.txt"), "kept\r\n");
  EXPECT_EQ(OpenUnit(units, 4, "held.txt", OpenStatus::Old), 0);
}

TEST_F(Win32UnitsTest, OpenFailuresFollowTheSystemsReason) {
  EXPECT_EQ(OpenUnit(units, 1, "missing.txt", OpenStatus::Old), errors::kFileNotFound);
  // Windows reports a missing folder with another error than a missing file, and the unit layer
  // keeps them apart: just the missing file in an existing folder gives kFileNotFound.
  EXPECT_EQ(OpenUnit(units, 1, "no-folder\\missing.txt", OpenStatus::Old), errors::kOpenFailed);
  EXPECT_EQ(OpenUnit(units, 1, "no-folder\\new.txt", OpenStatus::Replace), errors::kOpenFailed);
  ASSERT_TRUE(CreateDirectoryA("folder", nullptr));
  // The name exists but is a folder, so Old must not answer that nothing was found, nor Replace
  // try to put a file there.
  EXPECT_EQ(OpenUnit(units, 1, "folder", OpenStatus::Old), errors::kOpenFailed);
  EXPECT_EQ(OpenUnit(units, 1, "folder", OpenStatus::Replace), errors::kOpenFailed);
  EXPECT_FALSE(UnitConnected(units, 1));
}

TEST_F(Win32UnitsTest, DeviceNamesAreRefusedAndNothingIsDeleted) {
  dir.write("keep.txt", "kept\r\n");
  // Device names hold in either case, and Windows has long taken a reserved name with an
  // extension, such as NUL.txt, for the device too.
  for (const char* name : {"NUL", "nul", "CON", "COM1", "NUL.txt"}) {
    SCOPED_TRACE(name);
    DisarmFaults();
    EXPECT_EQ(OpenUnit(units, 1, name, OpenStatus::Old), errors::kOpenFailed);
    EXPECT_EQ(OpenUnit(units, 1, name, OpenStatus::Replace), errors::kOpenFailed);
    EXPECT_FALSE(UnitConnected(units, 1));
    EXPECT_EQ(CallCount(Op::Delete), 0) << "a device was to be deleted";
  }
  EXPECT_EQ(dir.read("keep.txt"), "kept\r\n");
}

// The attribute is what refuses the file, not the open: a user with every right (Wine run as
// root) could otherwise write it, so the test holds whoever runs it.
TEST_F(Win32UnitsTest, ReadOnlyFileIsRefusedAndKept) {
  dir.write("locked.txt", "kept\r\n");
  ASSERT_TRUE(SetFileAttributesA("locked.txt", FILE_ATTRIBUTE_READONLY));
  DisarmFaults();
  EXPECT_EQ(OpenUnit(units, 1, "locked.txt", OpenStatus::Old), errors::kOpenFailed);
  EXPECT_EQ(OpenUnit(units, 1, "locked.txt", OpenStatus::Replace), errors::kOpenFailed);
  EXPECT_EQ(CallCount(Op::Delete), 0) << "a read-only file was to be deleted";
  // Replace must not clear the attribute to get its way, so it is still set after both refusals.
  EXPECT_NE(GetFileAttributesA("locked.txt") & FILE_ATTRIBUTE_READONLY, 0u);
  // Windows will not delete a file that carries this attribute, so it is taken off before the test
  // leaves the file behind.
  SetFileAttributesA("locked.txt", FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(dir.read("locked.txt"), "kept\r\n");
}

TEST_F(Win32UnitsTest, ReplacingPutsANewFileUnderTheNameOrKeepsAnUndeletableOne) {
  dir.write("old.msh", "an earlier mesh, longer than the new one\r\n");
  DisarmFaults();
  ASSERT_EQ(OpenUnit(units, 1, "old.msh", OpenStatus::Replace), 0);
  // One deletion shows that the old file is removed and a new one made, rather than the old one
  // cut to nothing.
  EXPECT_EQ(CallCount(Op::Delete), 1);
  EXPECT_EQ(dir.read("old.msh"), "") << "the new file is not held without sharing";
  ASSERT_EQ(WriteTextRecord(units, 1, "new"), 0);
  ASSERT_EQ(CloseUnit(units, 1), 0);
  EXPECT_EQ(dir.read("old.msh"), "new\r\n");

  // A deletion that fails leaves the old file to the unit, cut at its first record at the end.
  dir.write("kept.msh", "an earlier mesh, longer than the new one\r\n");
  // The deletion that Replace asks for now reports access denied, yet the open below still
  // succeeds, on the old file.
  ArmFault({Op::Delete, 1, int(ERROR_ACCESS_DENIED)});
  ASSERT_EQ(OpenUnit(units, 2, "kept.msh", OpenStatus::Replace), 0);
  EXPECT_EQ(OpenUnit(units, 3, "kept.msh", OpenStatus::Replace), errors::kFileInUse) << "not held exclusively";
  ASSERT_EQ(WriteTextRecord(units, 2, "new"), 0);
  ASSERT_EQ(CloseUnit(units, 2), 0);
  // The old text is 42 bytes and the new record 5, so without the cut 37 bytes of the old mesh
  // would follow it.
  EXPECT_EQ(dir.read("kept.msh"), "new\r\n");
}

TEST_F(Win32UnitsTest, StandardStreamsOnDiskHaveTheIdentityOfTheirFile) {
  dir.write("answer.txt", "x\r\n");
  // Sharing is allowed here so that FileIdOf can look at the same file while this handle stays
  // open.
  HANDLE file = CreateFileA("answer.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE device = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  platform::FileId named;
  // Asked for in the other case, so the comparison below also needs an identity that does not
  // depend on spelling.
  ASSERT_EQ(win32::FileIdOf("ANSWER.TXT", named), 0);
  // Indexed by stream number: 0 is input, 1 output and 2 error, the numbers StandardFileId takes.
  const DWORD streams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int stream = 0; stream <= 2; ++stream) {
    SCOPED_TRACE(stream);
    const HANDLE saved = GetStdHandle(streams[stream]);
    platform::FileId onDisk, onDevice;
    SetStdHandle(streams[stream], file);
    const int diskStatus = win32::StandardFileId(stream, onDisk);
    SetStdHandle(streams[stream], device);
    const int deviceStatus = win32::StandardFileId(stream, onDevice);
    // The process gets its own handle back before either result is checked, so the checks never
    // run with a redirected stream.
    SetStdHandle(streams[stream], saved);
    EXPECT_EQ(diskStatus, 0);
    // Both parts must agree, since a file's number is unique only within its volume.
    EXPECT_TRUE(onDisk.device == named.device && onDisk.inode == named.inode);
    EXPECT_NE(deviceStatus, 0) << "a device has no identity to keep";
  }
  CloseHandle(file);
  CloseHandle(device);
}

TEST_F(Win32UnitsTest, SeveralThreadsReadOneHandleAtTheirOwnOffsets) {
  constexpr int kThreads = 8;
  constexpr int kBlocks = 64;
  // Half of the 8192 bytes that one ReadAt gives at most, so a whole block can come from a single
  // call.
  constexpr size_t kBlockBytes = 4096;
  std::string bytes;
  // Neighbouring blocks hold different letters, so a read that lands on another thread's offset
  // shows up in the comparison. The file is 8 * 64 blocks of 4096 bytes, 2 MiB.
  for (int block = 0; block < kThreads * kBlocks; ++block) bytes += std::string(kBlockBytes, char('A' + block % 26));
  dir.write("field.txt", bytes);
  platform::File file;
  ASSERT_EQ(win32::OpenShared("field.txt", file), 0);
  // One slot per thread: a reader counts its errors without a lock, and the slots are read after
  // the joins.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> readers;
  for (int reader = 0; reader < kThreads; ++reader)
    readers.emplace_back([&, reader] {
      unsigned char got[kBlockBytes];
      // Interleaved blocks, so that the threads' reads of one handle alternate.
      for (int pass = 0; pass < 4; ++pass)
        for (int block = reader; block < kThreads * kBlocks; block += kThreads) {
          size_t count = 0;
          // Widened before the product. Reader 3 takes blocks 3, 11, 19 and so on; block 11 starts
          // at 45056.
          const int64_t offset = int64_t(block) * int64_t(kBlockBytes);
          if (win32::ReadAt(file, offset, got, kBlockBytes, count) != 0 || count != kBlockBytes ||
              bytes.compare(size_t(offset), kBlockBytes, reinterpret_cast<char*>(got), count) != 0)
            ++wrong[size_t(reader)];
        }
    });
  // The threads use file, bytes and wrong by reference, so they must end before the results are
  // read and the file is closed.
  for (std::thread& reader : readers) reader.join();
  for (int reader = 0; reader < kThreads; ++reader) EXPECT_EQ(wrong[size_t(reader)], 0) << "thread " << reader;
  ASSERT_EQ(win32::Close(file), 0);
}

TEST_F(Win32UnitsTest, NamesThatDifferOnlyInCaseAreOneFile) {
  dir.write("a.msh", "input\r\n");
  platform::FileId lower, upper, other;
  ASSERT_EQ(win32::FileIdOf("a.msh", lower), 0);
  ASSERT_EQ(win32::FileIdOf("A.MSH", upper), 0);
  dir.write("b.msh", "");
  ASSERT_EQ(win32::FileIdOf("b.msh", other), 0);
  EXPECT_TRUE(lower.device == upper.device && lower.inode == upper.inode);
  // Guards the check above: an identity that came out the same for whatever file is asked about
  // would pass it.
  EXPECT_FALSE(lower.device == other.device && lower.inode == other.inode);

  // An input of the run is never replaced, whatever case spells it.
  ASSERT_EQ(OpenUnit(units, 10, "a.msh", OpenStatus::Old), 0);
  ASSERT_EQ(CloseUnit(units, 10), 0);
  // Unit 10 is closed by now, so the refusal comes from the run remembering that it read the file,
  // not from an open handle.
  EXPECT_EQ(OpenUnit(units, 1, "A.MSH", OpenStatus::Replace), errors::kFileInUse);
  EXPECT_EQ(dir.read("a.msh"), "input\r\n");
  // A unit reconnected under another case of its name keeps its connection.
  ASSERT_EQ(OpenUnit(units, 2, "b.msh", OpenStatus::Replace), 0);
  EXPECT_EQ(OpenUnit(units, 2, "B.MSH", OpenStatus::Replace), 0);
}

TEST_F(Win32UnitsTest, ReadsAndWritesGoToTheirOffsets) {
  dir.write("data.txt", "0123456789");
  platform::File file;
  platform::OpenFailure failure;
  ASSERT_EQ(win32::OpenFile("data.txt", true, file, failure), 0);
  unsigned char bytes[4];
  size_t got = 0;
  ASSERT_EQ(win32::ReadAt(file, 0, bytes, 4, got), 0);
  ASSERT_EQ(got, 4u);
  // Overwrites the last two digits, giving 01234567ab. The read at 4 that follows shows that an
  // earlier call's position plays no part.
  ASSERT_EQ(win32::WriteAt(file, 8, "ab", 2), 0);
  ASSERT_EQ(win32::ReadAt(file, 4, bytes, 2, got), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), got), "45");
  EXPECT_EQ(win32::Truncate(file, 20), 0);   // shorter than asked: nothing changes
  // Cuts the b, leaving 01234567a. Four bytes asked for at 6 then give the three that are left,
  // with status 0.
  ASSERT_EQ(win32::Truncate(file, 9), 0);
  int64_t size = 0;
  ASSERT_EQ(win32::FileSize(file, size), 0);
  EXPECT_EQ(size, 9);
  ASSERT_EQ(win32::ReadAt(file, 6, bytes, 4, got), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), got), "67a");
  ASSERT_EQ(win32::ReadAt(file, 9, bytes, 4, got), 0);
  EXPECT_EQ(got, 0u);   // at the end
  ASSERT_EQ(win32::Close(file), 0);
  EXPECT_EQ(dir.read("data.txt"), "01234567a");
}

TEST_F(Win32UnitsTest, ReadsAskForAtMostOneBufferOfBytes) {
  dir.write("big.txt", std::string(20000, 'x'));
  platform::File file;
  ASSERT_EQ(win32::OpenShared("big.txt", file), 0);
  static unsigned char bytes[20000];
  size_t got = 0;
  ASSERT_EQ(win32::ReadAt(file, 0, bytes, sizeof bytes, got), 0);
  // A short count is no end of file: a caller that wants more asks again at the next offset until
  // it gets 0 bytes.
  EXPECT_EQ(got, 8192u);
  ASSERT_EQ(win32::Close(file), 0);
}

TEST_F(Win32UnitsTest, AFileTellsItsVolumesFreeSpaceAndHandlesHaveNoLimit) {
  EXPECT_GE(platform::OpenableFileCount(), uint64_t(1) << 20);
  dir.write("file.msh", "bytes");
  platform::File file = platform::kNoFile;
  platform::OpenFailure failure;
  ASSERT_EQ(platform::OpenFile(dir.file("file.msh").c_str(), true, file, failure), 0);
  uint64_t freeBytes = 0;
  EXPECT_EQ(platform::FreeSpaceOf(file, freeBytes), 0);
  ULARGE_INTEGER available;
  ASSERT_TRUE(GetDiskFreeSpaceExA(dir.path().c_str(), &available, nullptr, nullptr));
  EXPECT_GT(freeBytes, 0u);
  // The same volume: other writers on the machine move it a little at most.
  const uint64_t difference = freeBytes > available.QuadPart ? freeBytes - available.QuadPart
                                                             : available.QuadPart - freeBytes;
  EXPECT_LT(difference, uint64_t(1) << 30);
  uint64_t freeEntries = 0;   // a volume sets no limit on its files
  EXPECT_EQ(platform::FreeEntriesOf(file, freeEntries), 0);
  EXPECT_GE(freeEntries, uint64_t(1) << 20);
  EXPECT_EQ(platform::Close(file), 0);
}

TEST(Win32ConsoleTest, UsableStandardHandlesAreKeptAndNoConsoleIsAskedFor) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE), output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (input == nullptr || output == nullptr) GTEST_SKIP() << "started without standard handles";
  EXPECT_FALSE(win32::CreateConsole());
  platform::File file;
  bool interactive = true;
  ASSERT_EQ(win32::ConsoleHandle(true, file, interactive), 0);
  EXPECT_EQ(win32::HandleOf(file), output);
  // FILE_TYPE_CHAR is what Windows gives for a console, so output sent to a file or a pipe must
  // come back as not interactive.
  EXPECT_EQ(interactive, GetFileType(output) == FILE_TYPE_CHAR);
}

TEST(Win32EnvironmentTest, ValuesAreCopiedWhenTheyFit) {
  ASSERT_TRUE(SetEnvironmentVariableA("ISOMESH_TEST_VALUE", "abc"));
  // Seven dashes and the terminator fill the buffer, so a copy without its own terminator would
  // read as abc----.
  char value[8] = "-------";
  EXPECT_EQ(win32::GetEnvironment("ISOMESH_TEST_VALUE", value, sizeof value), 3u);
  EXPECT_STREQ(value, "abc");
  // Three bytes have no room for abc and its terminator. A result no smaller than the buffer's
  // size tells the caller that the value did not fit.
  EXPECT_GE(win32::GetEnvironment("ISOMESH_TEST_VALUE", value, 3), 3u);
  // A null value removes the variable, and an absent variable gives length 0.
  ASSERT_TRUE(SetEnvironmentVariableA("ISOMESH_TEST_VALUE", nullptr));
  EXPECT_EQ(win32::GetEnvironment("ISOMESH_TEST_VALUE", value, sizeof value), 0u);
}

TEST_F(Win32UnitsTest, MessageFileIsFoundAlongPathSplitAtSemicolons) {
  char savedPath[kSearchPathBytes];
  DWORD savedLength = GetEnvironmentVariableA("PATH", savedPath, sizeof savedPath);
  ASSERT_TRUE(CreateDirectoryA("bin", nullptr));
  dir.write("bin/isomesh.msg", "ISOMESH MESSAGES 1\r\n151\tGone\r\n");
  // A colon inside an entry is part of it (a drive letter); the file is joined with a backslash.
  std::string path = dir.path() + "\\nowhere;" + std::string(2000, 'x') + ";" + dir.path() + "\\bin";
  ASSERT_TRUE(SetEnvironmentVariableA("PATH", path.c_str()));
  Failure failure;
  failure.errorNumber = errors::kFileNotFound;
  char text[kDiagnosticBytes];
  size_t length = ComposeDiagnostic(TestMessages(), failure, text);
  // The text is that of entry 151 in the file written above; the full stop and the CR LF are added
  // when the message is composed.
  EXPECT_EQ(std::string(text, length), "Gone.\r\n");
  EXPECT_EQ(std::string(TestMessages().path), dir.path() + "\\bin\\isomesh.msg");
  SetEnvironmentVariableA("PATH", savedLength > 0 ? savedPath : nullptr);
}

}  // namespace

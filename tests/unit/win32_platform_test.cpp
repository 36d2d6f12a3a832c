// The Win32 side of the seam: sharing rules, case-blind names, device names, read-only files,
// positions, the console handles, the PATH search and the x87 precision.
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>
#include <thread>

#include "conversion/field_grid.h"
#include "platform/win32_platform.h"
#include "support/scratch_dir.h"
#include "support/test_run.h"
#include "textio/console_run.h"
#include "textio/error_numbers.h"
#include "textio/units.h"

namespace {

Units& units = TestUnits();

struct Win32UnitsTest : ::testing::Test {
  ScratchDir dir;
  void TearDown() override { (void)CloseAllUnits(units); }
};

// An opener of another kind than the program: shares nothing while it lives.
struct HeldFile {
  HANDLE handle;
  explicit HeldFile(const std::string& name)
      : handle(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~HeldFile() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

TEST_F(Win32UnitsTest, SharingRulesGiveExclusiveUseWithinTheRunAndAgainstOtherOpeners) {
  ASSERT_EQ(OpenUnit(units, 1, "shared.txt", "replace"), 0);
  ASSERT_EQ(WriteTextRecord(units, 1, "first"), 0);
  EXPECT_EQ(OpenUnit(units, 2, "shared.txt", "replace"), errors::kFileInUse);
  EXPECT_EQ(OpenUnit(units, 3, "SHARED.TXT", "old"), errors::kFileInUse);
  ASSERT_EQ(CloseUnit(units, 1), 0);
  EXPECT_EQ(dir.read("shared.txt"), "first\r\n");

  dir.write("held.txt", "kept\r\n");
  {
    HeldFile holder("held.txt");
    ASSERT_NE(holder.handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenUnit(units, 4, "held.txt", "replace"), errors::kFileInUse);
    EXPECT_EQ(OpenUnit(units, 4, "Held.Txt", "old"), errors::kFileInUse);
  }
  EXPECT_EQ(dir.read("held.txt"), "kept\r\n");
  EXPECT_EQ(OpenUnit(units, 4, "held.txt", "old"), 0);
}

TEST_F(Win32UnitsTest, OpenFailuresFollowTheSystemsReason) {
  EXPECT_EQ(OpenUnit(units, 1, "missing.txt", "old"), errors::kFileNotFound);
  EXPECT_EQ(OpenUnit(units, 1, "no-folder\\missing.txt", "old"), errors::kOpenFailed);
  EXPECT_EQ(OpenUnit(units, 1, "no-folder\\new.txt", "replace"), errors::kOpenFailed);
  ASSERT_TRUE(CreateDirectoryA("folder", nullptr));
  EXPECT_EQ(OpenUnit(units, 1, "folder", "old"), errors::kOpenFailed);
  EXPECT_EQ(OpenUnit(units, 1, "folder", "replace"), errors::kOpenFailed);
  EXPECT_EQ(FindUnit(units, 1), nullptr);
}

TEST_F(Win32UnitsTest, DeviceNamesAreRefusedAndNothingIsDeleted) {
  dir.write("keep.txt", "kept\r\n");
  for (const char* name : {"NUL", "nul", "CON", "COM1", "NUL.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(OpenUnit(units, 1, name, "old"), errors::kOpenFailed);
    EXPECT_EQ(OpenUnit(units, 1, name, "replace"), errors::kOpenFailed);
    EXPECT_EQ(FindUnit(units, 1), nullptr);
  }
  EXPECT_EQ(dir.read("keep.txt"), "kept\r\n");
}

TEST_F(Win32UnitsTest, ReadOnlyFileIsRefusedAndKept) {
  dir.write("locked.txt", "kept\r\n");
  ASSERT_TRUE(SetFileAttributesA("locked.txt", FILE_ATTRIBUTE_READONLY));
  HANDLE probe = CreateFileA("locked.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
    SetFileAttributesA("locked.txt", FILE_ATTRIBUTE_NORMAL);
    GTEST_SKIP() << "this system lets the user write a read-only file (Wine run as root)";
  }
  EXPECT_EQ(OpenUnit(units, 1, "locked.txt", "old"), errors::kOpenFailed);
  EXPECT_EQ(OpenUnit(units, 1, "locked.txt", "replace"), errors::kOpenFailed);
  SetFileAttributesA("locked.txt", FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(dir.read("locked.txt"), "kept\r\n");
}

TEST_F(Win32UnitsTest, NamesThatDifferOnlyInCaseAreOneFile) {
  dir.write("a.msh", "input\r\n");
  platform::FileId lower, upper, other;
  ASSERT_EQ(win32::FileIdOf("a.msh", lower), 0);
  ASSERT_EQ(win32::FileIdOf("A.MSH", upper), 0);
  dir.write("b.msh", "");
  ASSERT_EQ(win32::FileIdOf("b.msh", other), 0);
  EXPECT_TRUE(lower.device == upper.device && lower.inode == upper.inode);
  EXPECT_FALSE(lower.device == other.device && lower.inode == other.inode);

  // An input of the run is never replaced, whatever case spells it.
  ASSERT_EQ(OpenUnit(units, 10, "a.msh", "old"), 0);
  ASSERT_EQ(CloseUnit(units, 10), 0);
  EXPECT_EQ(OpenUnit(units, 1, "A.MSH", "replace"), errors::kFileInUse);
  EXPECT_EQ(dir.read("a.msh"), "input\r\n");
  // A unit reconnected under another case of its name keeps its connection.
  ASSERT_EQ(OpenUnit(units, 2, "b.msh", "replace"), 0);
  EXPECT_EQ(OpenUnit(units, 2, "B.MSH", "replace"), 0);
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
  ASSERT_EQ(win32::WriteAt(file, 8, "ab", 2), 0);
  ASSERT_EQ(win32::ReadAt(file, 4, bytes, 2, got), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), got), "45");
  EXPECT_EQ(win32::Truncate(file, 20), 0);   // shorter than asked: nothing changes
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
  EXPECT_EQ(got, 8192u);
  ASSERT_EQ(win32::Close(file), 0);
}

TEST(Win32ConsoleTest, UsableStandardHandlesAreKeptAndNoConsoleIsAskedFor) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE), output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (input == nullptr || output == nullptr) GTEST_SKIP() << "started without standard handles";
  EXPECT_FALSE(win32::CreateConsole());
  platform::File file;
  bool interactive = true;
  ASSERT_EQ(win32::ConsoleHandle(true, file, interactive), 0);
  EXPECT_EQ(win32::HandleOf(file), output);
  EXPECT_EQ(interactive, GetFileType(output) == FILE_TYPE_CHAR);
}

TEST(Win32EnvironmentTest, ValuesAreCopiedWhenTheyFit) {
  ASSERT_TRUE(SetEnvironmentVariableA("ISOMESH_TEST_VALUE", "abc"));
  char value[8] = "-------";
  EXPECT_EQ(win32::GetEnvironment("ISOMESH_TEST_VALUE", value, sizeof value), 3u);
  EXPECT_STREQ(value, "abc");
  EXPECT_GE(win32::GetEnvironment("ISOMESH_TEST_VALUE", value, 3), 3u);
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
  EXPECT_EQ(std::string(text, length), "Gone.\r\n");
  EXPECT_EQ(std::string(TestMessages().path), dir.path() + "\\bin\\isomesh.msg");
  SetEnvironmentVariableA("PATH", savedLength > 0 ? savedPath : nullptr);
}

// The precision control of the x87 unit: 0x0200 selects the 53-bit significand.
unsigned short precisionControl() {
  unsigned short control;
  __asm__ volatile("fnstcw %0" : "=m"(control));
  return control;
}
void setPrecisionControl(unsigned short control) { __asm__ volatile("fldcw %0" : : "m"(control)); }

// The count that a thread with Windows' default precision gets, and the one after the set-up.
struct PrecisionCounts {
  int32_t before = 0, after = 0;
  unsigned short control = 0;
};
PrecisionCounts countAroundSetUp(void (*setUp)()) {
  PrecisionCounts counts;
  const unsigned short saved = precisionControl();
  setPrecisionControl(static_cast<unsigned short>((saved & ~0x0300) | 0x0200));
  counts.before = AxisPointCount(4.9f, ReciprocalSpacing(0.1225f));
  setUp();
  counts.after = AxisPointCount(4.9f, ReciprocalSpacing(0.1225f));
  counts.control = precisionControl();
  setPrecisionControl(saved);
  return counts;
}

TEST(Win32PrecisionTest, SetUpGivesTheExtendedSignificandThatPointCountsNeed) {
  PrecisionCounts process = countAroundSetUp(platform::SetUpProcess);
  PrecisionCounts worker;
  std::thread([&worker] { worker = countAroundSetUp(platform::SetUpThread); }).join();
  for (const PrecisionCounts& counts : {process, worker}) {
    EXPECT_EQ(counts.before, 80);
    EXPECT_EQ(counts.after, 81);
    EXPECT_EQ(counts.control & 0x0F00, 0x0300);   // 64 bits, rounding to nearest
  }
}

}  // namespace

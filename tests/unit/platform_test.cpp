// The contracts of the seam that hold on every system: the arithmetic each thread of a run is
// given, and a run's start with no interrupt request left from an earlier one.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "conversion/field_grid.h"
#include "platform/platform.h"
#include "support/child_process.h"

namespace {

// The precision control of the x87 unit: 0x0200 selects the 53-bit significand, the one a
// Windows thread starts with.
unsigned short precisionControl() {
  unsigned short control;
  __asm__ volatile("fnstcw %0" : "=m"(control));
  return control;
}
void setPrecisionControl(unsigned short control) { __asm__ volatile("fldcw %0" : : "m"(control)); }

// The count that a thread with the 53-bit significand gets, and the one after the set-up.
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

TEST(PlatformTest, SetUpGivesTheExtendedSignificandThatPointCountsNeed) {
  PrecisionCounts process = countAroundSetUp(platform::SetUpProcess);
  PrecisionCounts worker;
  std::thread([&worker] { worker = countAroundSetUp(platform::SetUpThread); }).join();
  for (const PrecisionCounts& counts : {process, worker}) {
    EXPECT_EQ(counts.before, 80);
    EXPECT_EQ(counts.after, 81);
    EXPECT_EQ(counts.control & 0x0F00, 0x0300);   // 64 bits, rounding to nearest
  }
}

TEST(PlatformTest, ARunStartsWithNoInterruptRequestOfAnEarlierRun) {
  // In a child: the request of the first run would otherwise end the second at its first step.
  RunResult result = RunInChild([] {
    platform::SetUpProcess();
    raise(SIGINT);
    const bool first = platform::InterruptRequested();
    platform::SetUpProcess();
    const bool second = platform::InterruptRequested();
    _exit(first && !second ? 0 : 1);
  });
  EXPECT_EQ(result.exitStatus, 0);
}

// Only whole pages inside the range go back: the bytes of the pages it shares with its
// neighbours stay, and the range can be written again. (Pages are 4 KiB at least; larger ones
// would only give back less.)
TEST(PlatformTest, ReleasedPagesKeepTheBytesOfThePagesAtTheEnds) {
  const size_t pageBytes = 4096;
  const size_t byteCount = 4 * pageBytes + 100;
  unsigned char* bytes = static_cast<unsigned char*>(std::malloc(byteCount));
  ASSERT_NE(bytes, nullptr);
  std::memset(bytes, 'x', byteCount);
  const size_t start = 10, end = byteCount - 10;
  platform::ReleasePages(bytes + start, end - start);
  const uintptr_t firstWhole = (uintptr_t(bytes + start) + pageBytes - 1) / pageBytes * pageBytes;
  const uintptr_t lastWhole = uintptr_t(bytes + end) / pageBytes * pageBytes;
  for (size_t index = 0; index < byteCount; ++index) {
    const uintptr_t at = uintptr_t(bytes + index);
    if (at < firstWhole || at >= lastWhole) {
      ASSERT_EQ(bytes[index], 'x') << index;
    }
  }
  std::memset(bytes, 'y', byteCount);
  EXPECT_EQ(bytes[byteCount / 2], 'y');
  std::free(bytes);
}

}  // namespace

// The x87 state that the long double steps of the point count and the interpolation need, set
// the same way by each system's SetUpThread.
#pragma once

namespace platform {

// Precision control 64 bits (bits 8-9 set), rounding to nearest (bits 10-11 clear), every
// exception masked. Windows starts every thread with the 53-bit significand, which changes some
// point counts; elsewhere this is the state a thread starts with. No x87 unit: nothing to set.
inline void SetX87ExtendedPrecision() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned short controlWord = 0;
  __asm__ volatile("fnstcw %0" : "=m"(controlWord));
  controlWord = static_cast<unsigned short>((controlWord & ~0x0F00u) | 0x0300u | 0x003Fu);
  __asm__ volatile("fldcw %0" : : "m"(controlWord));
#endif
}

}  // namespace platform

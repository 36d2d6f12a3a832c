// Small real inputs shared by the fault tests.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

// The field of the distance from a point off the grid's centre, on 9 x 9 x 9 points, written
// long enough that the file takes more than one read.
inline std::string SampleSphereField() {
  std::string bytes = "729\r\n1.0 1.0 1.0\r\n0.25\r\nvalues follow\r\n";
  char record[32];
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j < 9; ++j)
      for (int k = 0; k < 9; ++k) {
        double dx = -1 + 0.25 * i - 0.1, dy = -1 + 0.25 * j - 0.05, dz = -1 + 0.25 * k + 0.07;
        std::snprintf(record, sizeof record, "%.9f\r\n", std::sqrt(dx * dx + dy * dy + dz * dz));
        bytes += record;
      }
  return bytes;
}

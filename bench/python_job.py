#!/usr/bin/env python3
"""The Python alternative the whole-way benchmark compares with: the array loaded with NumPy, its
surface by scikit-image's marching cubes in real units, written as a binary PLY.
    python_job.py VOLUME.npy LEVEL SX,SY,SZ OUT.ply"""
import sys

import numpy as np
import skimage.measure


def main():
    volume_path, level, spacing, output = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
    volume = np.load(volume_path)
    spacing = tuple(float(s) for s in spacing.split(","))
    vertices, faces, _, _ = skimage.measure.marching_cubes(volume, level, spacing=spacing)
    header = ("ply\nformat binary_little_endian 1.0\n"
              f"element vertex {len(vertices)}\n"
              "property float x\nproperty float y\nproperty float z\n"
              f"element face {len(faces)}\n"
              "property list uchar int vertex_indices\nend_header\n")
    records = np.empty(len(faces), dtype=[("count", "u1"), ("corners", "<i4", (3,))])
    records["count"] = 3
    records["corners"] = faces
    with open(output, "wb") as f:
        f.write(header.encode("ascii"))
        f.write(vertices.astype("<f4").tobytes())
        f.write(records.tobytes())


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the whole-way benchmark's volume: 256^3 float32 Gaussian-filtered noise as a NumPy file.

The noise is seeded, so every run of this script writes the same array. Filtered with a sigma of
6.8 voxels and scaled to a standard deviation of one, a level of 0.1 cuts a large share of the
cells, as a real smooth volume does.
"""
import argparse
import sys

import numpy as np

try:
    from scipy.ndimage import gaussian_filter
except ImportError:  # scipy comes with Debian's python3-skimage
    sys.exit("make_volume.py: scipy is missing (Debian: apt-get install python3-scipy)")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("output", help="the .npy file to write")
    parser.add_argument("--size", type=int, default=256, help="points per axis (default 256)")
    parser.add_argument("--sigma", type=float, default=6.8, help="filter width in voxels (default 6.8)")
    parser.add_argument("--seed", type=int, default=22, help="noise seed (default 22)")
    arguments = parser.parse_args()
    noise = np.random.default_rng(arguments.seed).standard_normal((arguments.size,) * 3, dtype=np.float32)
    volume = gaussian_filter(noise, arguments.sigma, mode="wrap")
    volume /= volume.std()
    np.save(arguments.output, volume.astype(np.float32))


if __name__ == "__main__":
    main()

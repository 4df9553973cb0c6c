#!/usr/bin/python3
"""What a user of tarn-batch waits for: a folder of 640 x 480 PNG images against one pattern,
as fresh processes, beside the ways one would do it without it:

- tarn-batch over the folder (one process);
- tarn-match once per image, two at a time (xargs -P 2);
- a Python loop over cv2.imread + cv2.matchTemplate (TM_CCOEFF_NORMED) + cv2.minMaxLoc, where
  Debian's python3-opencv is installed.

It prints the images per second of each, the ratios, and tarn-batch's peak memory for a tenth of
the images and for all of them (the memory of a batch must not grow with its length).

    bench/bench_batch.py [--images N] [--dir FOLDER] [--bin build/bin]
"""

import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np


def make_images(folder, count, rng):
    """Noise-textured gray scenes with the pattern pasted somewhere in each."""
    import zlib
    import struct

    def png(path, pixels):
        h, w = pixels.shape
        raw = b"".join(b"\x00" + pixels[y].tobytes() for y in range(h))
        def chunk(kind, data):
            return (struct.pack(">I", len(data)) + kind + data +
                    struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0))
                    + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))

    pattern = rng.integers(0, 256, size=(48, 64), dtype=np.uint8)
    png(os.path.join(folder, "pattern.png"), pattern)
    images = os.path.join(folder, "images")
    os.makedirs(images, exist_ok=True)
    base = (np.add.outer(np.arange(480), np.arange(640)) // 5 % 200).astype(np.uint8)
    for i in range(count):
        img = base + rng.integers(0, 40, size=base.shape, dtype=np.uint8)
        y, x = rng.integers(0, 480 - 48), rng.integers(0, 640 - 64)
        img[y:y + 48, x:x + 64] = pattern
        png(os.path.join(images, "img%04d.png" % i), img)
    return images, os.path.join(folder, "pattern.png")


def timed(cmd, **kw):
    """Seconds and the peak memory (MiB) of the largest child process."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    return seconds, max(peak, before) / 1024.0


CV_LOOP = r"""
import cv2, glob, sys
pattern = cv2.imread(sys.argv[2], cv2.IMREAD_GRAYSCALE)
for path in sorted(glob.glob(sys.argv[1] + "/*.png")):
    image = cv2.imread(path, cv2.IMREAD_GRAYSCALE)
    scores = cv2.matchTemplate(image, pattern, cv2.TM_CCOEFF_NORMED)
    cv2.minMaxLoc(scores)
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--images", type=int, default=500)
    parser.add_argument("--dir")
    parser.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    args = parser.parse_args()
    batch = os.path.join(args.bin, "tarn-batch")
    match = os.path.join(args.bin, "tarn-match")
    work = args.dir or tempfile.mkdtemp(prefix="tarn-bench-batch-")
    os.makedirs(work, exist_ok=True)
    try:
        images, pattern = make_images(work, args.images, np.random.default_rng(7))
        files = sorted(os.listdir(images))
        out = os.path.join(work, "out.jsonl")

        # A tenth first: the memory of the whole batch must be the same.
        small = os.path.join(work, "small")
        os.makedirs(small, exist_ok=True)
        for name in files[: max(1, len(files) // 10)]:
            shutil.copy(os.path.join(images, name), small)
        _, small_peak = timed([batch, "--quiet", "--patterns", pattern, "--out", out, small])

        results = {}
        secs, peak = timed([batch, "--quiet", "--patterns", pattern, "--out", out, images])
        results["tarn-batch"] = secs
        print("tarn-batch:           %6.1f images/s  (peak %.0f MiB; %.0f MiB for a tenth)"
              % (len(files) / secs, peak, small_peak))

        listing = "\n".join(os.path.join(images, f) for f in files).encode()
        start = time.perf_counter()
        subprocess.run(["xargs", "-P", "2", "-I", "{}", match, "--quiet", "--map", "{}.map.bmp",
                        "{}", pattern],
                       input=listing, check=False, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        results["tarn-match x2"] = time.perf_counter() - start
        print("tarn-match, xargs -P2: %6.1f images/s" % (len(files) / results["tarn-match x2"]))

        try:
            import cv2  # noqa: F401
            secs, _ = timed([sys.executable, "-c", CV_LOOP, images, pattern])
            results["cv2 loop"] = secs
            print("cv2 loop:             %6.1f images/s" % (len(files) / secs))
        except ImportError:
            print("cv2 loop: python3-opencv is not installed")

        for peer, goal in (("tarn-match x2", 3.0), ("cv2 loop", 5.0)):
            if peer in results:
                print("tarn-batch / %-14s %5.2fx (goal at least %.0fx)"
                      % (peer + ":", results[peer] / results["tarn-batch"], goal))
    finally:
        if not args.dir:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

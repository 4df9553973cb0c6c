#!/usr/bin/python3
"""What a user of tarn-batch waits for: a folder of 640 x 480 PNG images against one pattern,
as fresh processes, beside the ways one would do it without it:

- tarn-batch over the folder (one process);
- tarn-match once per image, two at a time (xargs -P 2);
- a Python loop over cv2.imread + cv2.matchTemplate (TM_CCOEFF_NORMED) + cv2.minMaxLoc, where
  Debian's python3-opencv is installed.

It prints the images per second of each, the ratios, and tarn-batch's peak memory for a tenth of
the images and for all of them (the memory of a batch must not grow with its length).

    bench/bench_batch.py [--images N] [--rounds N] [--dir FOLDER] [--bin build/bin]
"""

import argparse
import os
import shutil
import statistics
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
    """Seconds of the command as a fresh process."""
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
    return time.perf_counter() - start


# A forked child starts with its parent's resident high-water mark and keeps it through exec, so
# the peak of a command started from this (large) process would read as at least this process's
# size. A small Python process starts the command instead and reports the command's own peak.
PEAK_OF = r"""
import os, sys
pid = os.fork()
if pid == 0:
    fd = os.open(os.devnull, os.O_WRONLY)
    os.dup2(fd, 1)
    os.dup2(fd, 2)
    os.execv(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
print(usage.ru_maxrss)
sys.exit(os.waitstatus_to_exitcode(status))
"""


def peak_mib(cmd):
    """The peak resident memory (MiB) of the command alone."""
    done = subprocess.run([sys.executable, "-c", PEAK_OF] + cmd, check=True,
                          stdout=subprocess.PIPE, text=True)
    return int(done.stdout.split()[-1]) / 1024.0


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
    parser.add_argument("--rounds", type=int, default=3)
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
        small_peak = peak_mib([batch, "--quiet", "--patterns", pattern, "--out", out, small])
        peak = peak_mib([batch, "--quiet", "--patterns", pattern, "--out", out, images])

        # Rounds of the three in turn, so that a drift of the machine's speed moves them alike;
        # the medians are printed.
        listing = "\n".join(os.path.join(images, f) for f in files).encode()
        times = {"tarn-batch": [], "tarn-match x2": [], "cv2 loop": []}
        ratios = {"tarn-match x2": [], "cv2 loop": []}
        try:
            import cv2  # noqa: F401
            have_cv2 = True
        except ImportError:
            have_cv2 = False
        for _ in range(args.rounds):
            times["tarn-batch"].append(
                timed([batch, "--quiet", "--patterns", pattern, "--out", out, images]))

            start = time.perf_counter()
            subprocess.run(["xargs", "-P", "2", "-I", "{}", match, "--quiet", "--map", "{}.map.bmp",
                            "{}", pattern],
                           input=listing, check=False, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            times["tarn-match x2"].append(time.perf_counter() - start)
            # the maps would be inputs of the next run over the folder
            for name in os.listdir(images):
                if name.endswith(".map.bmp"):
                    os.remove(os.path.join(images, name))

            if have_cv2:
                times["cv2 loop"].append(timed([sys.executable, "-c", CV_LOOP, images, pattern]))
            for peer in ratios:
                if times[peer]:
                    ratios[peer].append(times[peer][-1] / times["tarn-batch"][-1])

        rate = lambda name: len(files) / statistics.median(times[name])
        print("medians of %d rounds" % args.rounds)
        print("tarn-batch:           %6.1f images/s  (peak %.0f MiB; %.0f MiB for a tenth)"
              % (rate("tarn-batch"), peak, small_peak))
        print("tarn-match, xargs -P2: %6.1f images/s" % rate("tarn-match x2"))
        if have_cv2:
            print("cv2 loop:             %6.1f images/s" % rate("cv2 loop"))
        else:
            print("cv2 loop: python3-opencv is not installed")
        for peer, goal in (("tarn-match x2", 3.0), ("cv2 loop", 5.0)):
            if ratios[peer]:
                print("tarn-batch / %-14s %5.2fx (goal at least %.0fx; rounds %s)"
                      % (peer + ":", statistics.median(ratios[peer]), goal,
                         " ".join("%.2f" % r for r in ratios[peer])))
    finally:
        if not args.dir:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Speed and memory of the Python module tarnmatch.

  PYTHONPATH=build/python /usr/bin/python3 bench/bench_python.py [--skip-dask] [--files N]

1. find on a 1024 x 1024 image and a 64 x 64 pattern against cv2.matchTemplate (TM_CCOEFF_NORMED)
   + cv2.minMaxLoc and against scikit-image's match_template + argmax: same process, same arrays,
   the median of several runs each (every library with its default threads); first as on a first
   start (the bench keeps an FFT wisdom cache of its own, empty at the start: the FFT plans come
   with the program, or are estimated), then again after tarnmatch.plan has measured the plans
   for these sizes on this machine.
2. A batch of files (200 by default, 512 x 512, written to a temporary folder and removed after)
   through tarnmatch.dask.find_in_files on a LocalCluster of 1 and of 2 worker processes (one
   thread each, one engine thread per file); the cluster's start is not timed.
3. Peak memory (the resident set's high-water mark, each case in a fresh process) of find on an
   8192 x 8192 image given C-contiguous (read in place) and in Fortran order (copied), to show
   that a C-contiguous input is not copied.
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

import tarnmatch


def scene(shape, pattern_side, seed=1):
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 256, (shape[0] // 8 + 1, shape[1] // 8 + 1)).astype(np.float32)
    image = np.kron(coarse, np.ones((8, 8), np.float32))[: shape[0], : shape[1]]
    image = np.clip(image + rng.normal(0, 20, shape), 0, 255).astype(np.uint8)
    y, x = shape[0] // 3, shape[1] // 2
    return image, image[y : y + pattern_side, x : x + pattern_side].copy()


def write_bmp8(path, pixels):
    """An 8-bit gray BMP (width a multiple of 4)."""
    import struct

    h, w = pixels.shape
    assert w % 4 == 0
    palette = bytes(b for i in range(256) for b in (i, i, i, 0))
    offset = 14 + 40 + len(palette)
    header = struct.pack("<2sIHHI", b"BM", offset + w * h, 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 8, 0, w * h, 2835, 2835, 256, 0)
    with open(path, "wb") as f:
        f.write(header + info + palette + pixels[::-1].tobytes())


def timed_call(call):
    t0 = time.perf_counter()
    call()
    return time.perf_counter() - t0


def bench_find(repeats, planned):
    """The calls in turn, round after round, so that a drift of the machine's speed moves them
    alike: the median time of each and the median of the ratios of neighbouring calls. Planned:
    tarnmatch.plan first (once per machine and size, as a user who matches these sizes often
    runs it), so that find runs on FFT plans measured on this machine instead of those that come
    with the program (or the planner's estimate)."""
    image, pattern = scene((1024, 1024), 64)
    print("find, 1024 x 1024 image, 64 x 64 pattern, %s (%d rounds, medians)"
          % ("FFT plans measured by tarnmatch.plan" if planned else "as on a first start "
             "(FFT plans from the program, or estimated)", repeats))
    if planned:
        t0 = time.perf_counter()
        tarnmatch.plan(image, pattern)
        print("  tarnmatch.plan (once)                %8.0f ms" % ((time.perf_counter() - t0) * 1e3))
    calls = {"tarnmatch": lambda: tarnmatch.find(image, pattern, max_results=1)}
    try:
        import cv2

        calls["cv2"] = lambda: cv2.minMaxLoc(cv2.matchTemplate(image, pattern, cv2.TM_CCOEFF_NORMED))
    except ImportError:
        print("  cv2 not installed (python3-opencv)")
    try:
        from skimage.feature import match_template

        calls["skimage"] = lambda: np.unravel_index(np.argmax(match_template(image, pattern)),
                                                    image.shape)
    except ImportError:
        print("  scikit-image not installed (python3-skimage)")
    for call in calls.values():
        call()  # warm-up: plans, caches, lazy imports
    times = {name: [] for name in calls}
    ratios = {name: [] for name in calls if name != "tarnmatch"}
    for round_index in range(repeats):
        ours = timed_call(calls["tarnmatch"])
        times["tarnmatch"].append(ours)
        for name in ratios:
            # scikit-image is slow: every fourth round
            if name == "skimage" and round_index % 4:
                continue
            theirs = timed_call(calls[name])
            times[name].append(theirs)
            ratios[name].append(theirs / ours)
    print("  tarnmatch.find                       %8.2f ms" % (statistics.median(times["tarnmatch"]) * 1e3))
    labels = {"cv2": ("cv2.matchTemplate + minMaxLoc", 5), "skimage": ("skimage match_template + argmax", 20)}
    for name, values in ratios.items():
        label, goal = labels[name]
        print("  %-36s %8.2f ms   tarnmatch %.1fx faster (goal %dx)"
              % (label, statistics.median(times[name]) * 1e3, statistics.median(values), goal))


def bench_dask(count):
    try:
        import distributed
    except ImportError:
        print("dask.distributed not installed (python3-distributed)")
        return
    import tarnmatch.dask

    print("\nfind_in_files, %d files of 512 x 512, 48 x 48 pattern, LocalCluster" % count)
    with tempfile.TemporaryDirectory(prefix="tarn-bench-") as folder:
        base, pattern = scene((512, 512), 48, seed=2)
        paths = []
        for k in range(count):
            path = os.path.join(folder, "img%03d.bmp" % k)
            write_bmp8(path, np.roll(base, 7 * k, axis=k % 2))
            paths.append(path)
        times = {}
        for workers in (1, 2):
            with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                          dashboard_address=None) as cluster, \
                    distributed.Client(cluster) as client:
                tarnmatch.dask.find_in_files(client, paths[:4], pattern, threads=1)  # warm-up
                best = []
                for _ in range(3):
                    t0 = time.perf_counter()
                    records = tarnmatch.dask.find_in_files(client, paths, pattern, threads=1)
                    best.append(time.perf_counter() - t0)
                    assert all(r["error"] is None for r in records)
                times[workers] = min(best)
            print("  %d worker process%s  %8.3f s  (%.1f ms per file)"
                  % (workers, "" if workers == 1 else "es", times[workers], times[workers] / count * 1e3))
        print("  2 workers %.2fx faster than 1 (goal 1.6x)" % (times[1] / times[2]))


def peak_child(order):
    # made without temporaries larger than the image, which would hide the peak of the call
    image = np.random.default_rng(4).integers(0, 256, (8192, 8192), dtype=np.uint8)
    pattern = image[4000:4064, 3000:3064].copy()
    if order == "F":
        image = np.asfortranarray(image)
    # The high-water mark set back to the resident set, so that neither the making of the
    # arrays nor the parent's size (which a forked child's ru_maxrss starts from) hides the peak.
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    before = status_kib("VmRSS")
    tarnmatch.find(image, pattern, max_results=1)
    after = status_kib("VmHWM")
    print((after - before) / 1024.0)


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s in /proc/self/status" % field)


def bench_memory():
    print("\nPeak memory of find on an 8192 x 8192 image (64 MiB), 64 x 64 pattern")
    results = {}
    for order in ("C", "F"):
        out = subprocess.run([sys.executable, __file__, "--peak-child", order], capture_output=True,
                             text=True, check=True)
        results[order] = float(out.stdout.split()[-1])
    positions = (8192 - 63) ** 2
    print("  scores alone (float32 per position)   %8.1f MiB" % (positions * 4 / 2**20))
    print("  C-contiguous input (read in place):  +%8.1f MiB over the input" % results["C"])
    print("  Fortran-order input (copied):        +%8.1f MiB over the input" % results["F"])
    print("  the copy costs %.1f MiB; the contiguous input was not copied"
          % (results["F"] - results["C"]) if results["F"] - results["C"] > 48 else
          "  NOTE: no copy visible in the difference")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=20)
    parser.add_argument("--files", type=int, default=200)
    parser.add_argument("--skip-dask", action="store_true")
    parser.add_argument("--skip-memory", action="store_true")
    parser.add_argument("--peak-child", choices=("C", "F"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peak_child:
        peak_child(args.peak_child)
        return
    print("tarnmatch %s, %d processors" % (tarnmatch.__version__, os.cpu_count()))
    # An FFT wisdom cache of the bench's own, empty at the start: the first rows run on the plans
    # that come with the program (or estimated ones) whatever the user measured before, and the
    # plans measured here stay out of the user's.
    cache = tempfile.mkdtemp(prefix="tarn-bench-cache-")
    os.environ["XDG_CACHE_HOME"] = cache
    try:
        bench_find(args.repeats, planned=False)
        print()
        bench_find(args.repeats, planned=True)
    finally:
        shutil.rmtree(cache, ignore_errors=True)
    if not args.skip_dask:
        bench_dask(args.files)
    if not args.skip_memory:
        bench_memory()


if __name__ == "__main__":
    main()

import atexit
import json
import os
import shutil
import struct
import subprocess
import tempfile
import zlib

import pytest

# A cache folder of the tests' own (for this process, tarn-match and the Dask workers they
# start): the FFT plans every calculation keeps must not land in the user's.
_CACHE = tempfile.mkdtemp(prefix="tarnmatch-tests-")
os.environ["XDG_CACHE_HOME"] = _CACHE
atexit.register(shutil.rmtree, _CACHE, True)

np = pytest.importorskip("numpy")


def scene(seed=7, shape=(120, 160), pattern_shape=(15, 21), at=((30, 40), (80, 110))):
    """A smooth random image with copies of one pattern at known corners (row, column)."""
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 256, (shape[0] // 4 + 2, shape[1] // 4 + 2)).astype(np.float64)
    big = np.kron(coarse, np.ones((4, 4)))[: shape[0], : shape[1]]
    noise = rng.normal(0, 12, shape)
    image = np.clip(big + noise, 0, 255).astype(np.uint8)
    pattern = image[at[0][0] : at[0][0] + pattern_shape[0], at[0][1] : at[0][1] + pattern_shape[1]].copy()
    for y, x in at[1:]:
        image[y : y + pattern_shape[0], x : x + pattern_shape[1]] = pattern
    return image, pattern


def reference_scores(image, pattern, mask=None):
    """The correlation coefficient at every position, in float64, window by window."""
    h, w = pattern.shape
    windows = np.lib.stride_tricks.sliding_window_view(image.astype(np.float64), (h, w))
    used = np.ones((h, w), bool) if mask is None else mask.astype(bool)
    p = pattern.astype(np.float64)[used]
    p = p - p.mean()
    win = windows[..., used]
    win = win - win.mean(axis=-1, keepdims=True)
    num = (win * p).sum(axis=-1)
    den = np.sqrt((win * win).sum(axis=-1) * (p * p).sum())
    out = np.zeros(num.shape)
    np.divide(num, den, out=out, where=den > 0)
    return out


def write_png(path, pixels):
    """An 8-bit gray (2-D) or RGB (H x W x 3) PNG, without any imaging library."""
    pixels = np.ascontiguousarray(pixels)
    colour = 2 if pixels.ndim == 3 else 0
    raw = b"".join(b"\0" + row.tobytes() for row in pixels)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", pixels.shape[1], pixels.shape[0], 8, colour, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def read_bmp8(path):
    """The pixel bytes (palette indexes) of an 8-bit BMP, top row first."""
    data = open(path, "rb").read()
    offset, = struct.unpack_from("<I", data, 10)
    width, height = struct.unpack_from("<ii", data, 18)
    bits, = struct.unpack_from("<H", data, 28)
    assert bits == 8
    stride = (width + 3) // 4 * 4
    rows = np.frombuffer(data, np.uint8, stride * abs(height), offset).reshape(abs(height), stride)
    rows = rows[:, :width]
    return rows[::-1].copy() if height > 0 else rows.copy()


@pytest.fixture(scope="session")
def tarn_match():
    """Runs tarn-match with the arguments and gives its JSON result."""
    program = os.environ.get("TARN_MATCH")
    if not program or not os.path.exists(program):
        pytest.skip("TARN_MATCH does not name the tarn-match program")

    def run(*args):
        done = subprocess.run([program, "--json", "--quiet", *map(str, args)], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    return run


@pytest.fixture(scope="session")
def samples():
    folder = os.environ.get("TARN_SAMPLES")
    if not folder or not os.path.exists(os.path.join(folder, "MainImage.bmp")):
        pytest.skip("TARN_SAMPLES does not name the folder of the sample images")
    return os.path.join(folder, "MainImage.bmp"), os.path.join(folder, "Pattern.bmp")

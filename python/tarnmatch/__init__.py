"""Tarn Matcher's normalized grayscale correlation for numpy arrays.

Images are numpy arrays of dtype uint8: 2-D arrays of gray levels, or H x W x 3 arrays of RGB
pixels (H x W x 4 RGBA: the alpha is not looked at), which are made gray exactly as the tool
makes a colour file gray. A 2-D array whose rows are contiguous (any C-contiguous array, or a
window cut from one) is read where it lies, without a copy; other 2-D arrays are copied once.

Every computation runs with the GIL released: several Python threads match at the same time.

Errors: a wrong dtype or a non-array raises TypeError; a wrong shape, an empty array, a pattern
larger than the image, an option out of its range or a non-finite number raises ValueError; an
image file that is missing or that no decoder reads raises ImageLoadError, an OSError whose
``filename`` and ``reason`` say which file and why.

tarnmatch.dask matches many files on a Dask cluster (see its docstring).
"""

from ._tarnmatch import MAX_THREADS, PreparedPatterns, __version__
from . import _tarnmatch as _t


class ImageLoadError(OSError):
    """An image file that is missing or that no decoder reads.

    ``filename``: the file; ``reason``: why, as the loader says it.
    """

    def __init__(self, message, filename=None, reason=None):
        super().__init__(message)
        self.filename = filename
        self.reason = reason

    def __str__(self):
        return self.args[0]

    def __reduce__(self):
        return (type(self), (self.args[0], self.filename, self.reason))


_t._set_image_load_error(ImageLoadError)

__all__ = [
    "score_map",
    "byte_map",
    "find",
    "plan",
    "regions",
    "load_gray",
    "PreparedPatterns",
    "ImageLoadError",
    "MAX_THREADS",
    "__version__",
]


def score_map(image, pattern, mask=None, threads=0):
    """The score of every position of ``pattern`` over ``image``, as a float32 array.

    The result has shape (H - h + 1, W - w + 1) for an H x W image and an h x w pattern:
    element [y, x] is the correlation coefficient of the pattern with the window whose top-left
    corner is (x, y), -1..1, 0 where the pattern or the window is flat (the layout of
    scikit-image's ``match_template`` and of ``cv2.matchTemplate`` with ``TM_CCOEFF_NORMED``).
    With ``mask`` (a uint8 or bool array of the pattern's shape) only the pattern pixels where
    it is nonzero count. ``threads``: worker threads (0: one per processor).
    """
    return _t.score_map(image, pattern, mask, threads)


def byte_map(image, pattern, threads=0):
    """The tool's correlation map of ``pattern`` over ``image``: a uint8 array of the image's shape.

    Byte [y, x] stands for the coefficient of the window with top-left corner (x, y) (255 for a
    copy up to brightness and contrast, about 128 for no likeness, 0 for the inverse), as the
    bytes of the map tarn-match saves; the last h - 1 rows and w - 1 columns, where no window
    fits, keep the image's gray levels.
    """
    return _t.byte_map(image, pattern, threads)


def find(
    image,
    patterns,
    mask=None,
    min_score=0.5,
    max_overlap=0.25,
    max_results=10,
    rotations=None,
    flips=None,
    threads=0,
):
    """Every copy of the patterns in ``image``, best first, as a list of dicts.

    ``patterns``: one array, a list of arrays (named by their index) or a dict of arrays (named
    by their key), or a ``PreparedPatterns``. ``mask``: one array for every pattern, or a list or
    dict of masks (None for none) like ``patterns``. ``rotations``: the angles in degrees
    (counter-clockwise) each pattern is matched turned by (only those listed; 0 is the pattern as
    it is); ``flips``: also match it flipped, a list of ``'h'`` and/or ``'v'``.

    A match is a peak of the scores of at least ``min_score`` (-1..1) whose box overlaps a better
    match's box by at most ``max_overlap`` (intersection over union, 0..1); at most
    ``max_results`` are listed. Each is a dict with ``pattern`` (index or key), ``score``,
    ``x``, ``y`` (the top-left corner of the matching area), ``sub_x``, ``sub_y`` (that corner to
    a fraction of a pixel), ``angle``, ``flip`` (``'none'``, ``'h'`` or ``'v'``) and ``edge``
    (True on the edge of the positions, where sub_x and sub_y are x and y).
    """
    return _t.find(
        image, patterns, mask, min_score, max_overlap, max_results, rotations, flips, threads
    )


def plan(image, patterns, mask=None, rotations=None, flips=None, threads=0):
    """Measures the FFT plans ``find`` runs on arrays of these sizes, once, and keeps them.

    Takes what ``find`` takes (the arrays' shapes count, not their pixels). Without it the FFTs run
    on the plans measured beforehand that come with the module (where FFTW takes them: on
    processors with the same codelets) or on the planner's quick estimate (kept too); plans
    measured on this machine run as fast or up to a third faster, and measuring costs from a
    fraction of a second to a few seconds per size. They are kept in the
    wisdom file that tarn-match uses (``tarn-matcher/fftw-wisdom`` in ``$XDG_CACHE_HOME`` or
    ``~/.cache``; ``tarn-match --plan`` measures the same), for every later call and process.
    Returns True when measured plans are at hand, False when these sizes take no FFT.
    """
    return _t.plan(image, patterns, mask, rotations, flips, threads)


def regions(byte_map, brightness=213, max_results=10, pattern_shape=(1, 1)):
    """The ranked regions of a byte map (``tarnmatch.byte_map``), as tarn-match lists them.

    The map values of at least ``brightness`` (0..255) are grouped into 8-connected regions,
    ranked by their brightest value (ties in row-major order); the first ``max_results`` are
    listed as dicts ``brightness``, ``x``, ``y`` (the region's brightest pixel). Pass the
    pattern's ``(height, width)`` as ``pattern_shape`` to leave out the last rows and columns of
    the map, where no window fits and the image's own gray levels lie.
    """
    return _t.regions(byte_map, brightness, max_results, pattern_shape)


def load_gray(path):
    """An image file as the tool reads it: a 2-D uint8 array of gray levels.

    BMP, PNG, GIF, JPEG and every format Qt's image plugins read. ImageLoadError (an OSError)
    for a missing file or one no decoder takes.
    """
    return _t.load_gray(path)

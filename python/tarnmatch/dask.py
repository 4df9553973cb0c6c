"""tarnmatch on a Dask cluster: many files at once, and one image too large for one array.

find_in_files(client, paths, patterns, **find_options) matches every file on the workers of a
``distributed`` client. The patterns go to every worker once and are prepared there once (see
``tarnmatch.PreparedPatterns``); each file is read by the worker that matches it. The result is
one record per path, in the order given::

    {"path": path, "matches": [...], "error": None}         # matched
    {"path": path, "matches": None, "error": "ImageLoadError: ..."}   # failed

A file that fails (missing, undecodable, smaller than a pattern) reports its error in its record;
the others complete.

score_map_overlap(image, pattern) is the recipe for one huge image held as a dask array: the
blocks are extended by the pattern's size (``map_overlap``, no boundary) and each computes the
scores of the positions that start in it, so that the result equals ``tarnmatch.score_map`` of
the whole image.
"""

import threading

import tarnmatch

__all__ = ["find_in_files", "score_map_overlap"]

# Patterns prepared in this (worker) process, by the token of what they were made from.
_prepared = {}
_prepared_lock = threading.Lock()
_PREPARE_OPTIONS = ("mask", "rotations", "flips")


def _prepared_patterns(token, payload):
    with _prepared_lock:
        prepared = _prepared.get(token)
        if prepared is None:
            patterns, preparation = payload
            prepared = tarnmatch.PreparedPatterns(patterns, **preparation)
            _prepared.clear()  # the patterns of an earlier batch are not needed again
            _prepared[token] = prepared
        return prepared


def _match_file(path, prepared, options):
    try:
        image = tarnmatch.load_gray(path)
        return {"path": path, "matches": tarnmatch.find(image, prepared, **options), "error": None}
    except Exception as error:  # one file's failure is its record, not the batch's
        return {"path": path, "matches": None, "error": f"{type(error).__name__}: {error}"}


def _match_files(paths, payload, token, options):
    try:
        prepared = _prepared_patterns(token, payload)
    except Exception as error:
        text = f"{type(error).__name__}: {error}"
        return [{"path": path, "matches": None, "error": text} for path in paths]
    return [_match_file(path, prepared, options) for path in paths]


def find_in_files(client, paths, patterns, **find_options):
    """Runs ``tarnmatch.find`` on every file of ``paths`` on the client's workers.

    ``patterns``: what ``tarnmatch.find`` takes (one array, a list or a dict of arrays);
    ``find_options``: its keyword arguments (``mask``, ``rotations`` and ``flips`` go into the
    preparation of the patterns). The paths must be readable by the workers (a shared file system
    on a cluster of several machines). Returns one record per path, in order (see the module's
    docstring). Errors in the patterns or options are raised here, before anything is sent.
    """
    from dask.base import tokenize

    paths = [str(p) for p in paths]
    preparation = {k: find_options.pop(k) for k in _PREPARE_OPTIONS if k in find_options}
    # Checked here, so that a mistake fails once instead of in every record.
    tarnmatch.PreparedPatterns(patterns, **preparation)
    unknown = set(find_options) - {"min_score", "max_overlap", "max_results", "threads"}
    if unknown:
        raise TypeError(f"find_in_files() got unexpected keyword arguments {sorted(unknown)}")
    if not paths:
        return []
    payload = (patterns, preparation)
    token = tokenize(payload)
    shared = client.scatter(payload, broadcast=True, hash=False)
    # A few files per task: a file takes milliseconds, about what the scheduler spends on a task,
    # so one task per file would keep the workers waiting for it. About four tasks per worker
    # thread still balance the load.
    threads = max(1, sum(client.nthreads().values()))
    per_task = max(1, min(64, -(-len(paths) // (4 * threads))))
    chunks = [paths[i:i + per_task] for i in range(0, len(paths), per_task)]
    futures = client.map(_match_files, chunks, payload=shared, token=token, options=find_options,
                         pure=False)
    try:
        return [record for chunk in client.gather(futures) for record in chunk]
    finally:
        client.cancel(futures)


def _merge_small(chunks, size):
    out = []
    for c in chunks:
        if out and (out[-1] < size or c < size):
            out[-1] += c
        else:
            out.append(c)
    return tuple(out)


def score_map_overlap(image, pattern, mask=None, threads=1):
    """``tarnmatch.score_map`` of a huge 2-D uint8 dask array, block by block.

    Each block is extended by the pattern's height and width (``map_overlap``, no boundary) and
    gives the scores of the positions whose window starts in it (blocks smaller than the pattern
    are merged into their neighbours first). The result is a float32 dask array of shape (H - h + 1, W - w + 1) equal to
    ``score_map`` of the whole image. ``threads``: engine threads per block (the cluster runs
    blocks in parallel).
    """
    import dask.array as da
    import numpy as np

    if image.ndim != 2 or image.dtype != np.uint8:
        raise ValueError("score_map_overlap needs a 2-D uint8 dask array")
    h, w = pattern.shape[:2]
    height, width = image.shape
    if h > height or w > width:
        raise ValueError(f"the pattern of shape ({h}, {w}) is larger than the image of shape ({height}, {width})")
    # Blocks smaller than the pattern are merged into their neighbours: the extension of a block
    # reaches only into the blocks next to it.
    merged = tuple(_merge_small(chunks, size) for chunks, size in zip(image.chunks, (h, w)))
    if merged != image.chunks:
        image = image.rechunk(merged)

    def starts(chunks):
        out = [0]
        for c in chunks:
            out.append(out[-1] + c)
        return out

    row_starts, col_starts = starts(image.chunks[0]), starts(image.chunks[1])
    positions = (height - h + 1, width - w + 1)

    def out_chunks(chunk_starts, count):
        return tuple(max(0, min(b, count) - min(a, count)) for a, b in zip(chunk_starts, chunk_starts[1:]))

    chunks = (out_chunks(row_starts, positions[0]), out_chunks(col_starts, positions[1]))

    def block(extended, block_info=None):
        i, j = block_info[None]["chunk-location"]
        rows, cols = chunks[0][i], chunks[1][j]
        if rows == 0 or cols == 0:
            return np.zeros((rows, cols), np.float32)
        # where the block starts within its extension (none beyond the image's edges)
        top = row_starts[i] - max(0, row_starts[i] - h)
        left = col_starts[j] - max(0, col_starts[j] - w)
        part = extended[top : top + rows + h - 1, left : left + cols + w - 1]
        return tarnmatch.score_map(np.ascontiguousarray(part), pattern, mask=mask, threads=threads)

    return da.map_overlap(
        block,
        image,
        depth={0: h, 1: w},
        boundary="none",
        trim=False,
        allow_rechunk=False,
        chunks=chunks,
        dtype=np.float32,
        meta=np.empty((0, 0), np.float32),
    )

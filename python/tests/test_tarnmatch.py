import os
import threading

import pytest

np = pytest.importorskip("numpy")
tarnmatch = pytest.importorskip("tarnmatch")

from conftest import read_bmp8, reference_scores, scene, write_png


@pytest.fixture(scope="module")
def images():
    return scene()


def test_score_map_matches_float64_definition(images):
    image, pattern = images
    scores = tarnmatch.score_map(image, pattern)
    assert scores.dtype == np.float32
    assert scores.shape == (image.shape[0] - pattern.shape[0] + 1, image.shape[1] - pattern.shape[1] + 1)
    np.testing.assert_allclose(scores, reference_scores(image, pattern), atol=1e-6)


def test_score_map_with_mask_counts_only_the_masked_pixels(images):
    image, pattern = images
    mask = np.zeros(pattern.shape, bool)
    mask[2:-3, 1:-4] = True
    mask[5, :] = False
    scores = tarnmatch.score_map(image, pattern, mask=mask)
    np.testing.assert_allclose(scores, reference_scores(image, pattern, mask), atol=1e-6)
    np.testing.assert_array_equal(scores, tarnmatch.score_map(image, pattern, mask=mask.astype(np.uint8) * 7))


def test_score_map_agrees_with_scikit_image(images):
    feature = pytest.importorskip("skimage.feature")
    image, pattern = images
    theirs = feature.match_template(image, pattern)
    np.testing.assert_allclose(tarnmatch.score_map(image, pattern), theirs, atol=1e-5)


def test_flat_pattern_and_flat_windows_score_zero():
    image = np.full((20, 30), 9, np.uint8)
    image[:, 15:] = np.arange(20 * 15, dtype=np.uint8).reshape(20, 15) % 50
    scores = tarnmatch.score_map(image, np.full((4, 5), 3, np.uint8))
    assert not scores.any()
    pattern = image[2:6, 16:21].copy()
    assert (tarnmatch.score_map(image, pattern)[:, :10] == 0).all()


@pytest.mark.parametrize(
    "view",
    [
        lambda a: a[5:, 3:-2],  # a window of rows read in place
        lambda a: a[::2, :],  # rows two apart
        lambda a: a[:, ::-1],  # pixels backwards: copied
        lambda a: np.asfortranarray(a),
    ],
    ids=["window", "every-other-row", "reversed", "fortran"],
)
def test_strided_arrays_give_the_results_of_their_copies(images, view):
    image, pattern = images
    arr = view(image)
    copy = np.ascontiguousarray(arr)
    np.testing.assert_array_equal(tarnmatch.score_map(arr, pattern), tarnmatch.score_map(copy, pattern))
    np.testing.assert_array_equal(tarnmatch.byte_map(arr, pattern), tarnmatch.byte_map(copy, pattern))
    assert tarnmatch.find(arr, pattern) == tarnmatch.find(copy, pattern)


def test_byte_map_equals_tarn_match_map(tmp_path, tarn_match, samples, images):
    main, pattern = samples
    tarn_match(main, pattern, "--map", tmp_path / "map.bmp")
    ours = tarnmatch.byte_map(tarnmatch.load_gray(main), tarnmatch.load_gray(pattern))
    np.testing.assert_array_equal(ours, read_bmp8(tmp_path / "map.bmp"))
    # a colour image of a width that no row alignment hides, given as an RGB array
    image, pat = images
    rgb = np.stack([image[:, :157], image[:, 1:158], 255 - image[:, :157]], axis=2)
    write_png(tmp_path / "main.png", rgb)
    write_png(tmp_path / "pattern.png", rgb[30:45, 40:61])
    tarn_match(tmp_path / "main.png", tmp_path / "pattern.png", "--map", tmp_path / "map2.bmp")
    np.testing.assert_array_equal(tarnmatch.byte_map(rgb, rgb[30:45, 40:61]), read_bmp8(tmp_path / "map2.bmp"))


def test_regions_equal_tarn_match_regions(tmp_path, tarn_match, samples):
    main, pattern = samples
    expected = tarn_match(main, pattern, "--map", tmp_path / "map.bmp", "--brightness", 200, "--results", 5)["regions"]
    image, pat = tarnmatch.load_gray(main), tarnmatch.load_gray(pattern)
    found = tarnmatch.regions(tarnmatch.byte_map(image, pat), brightness=200, max_results=5, pattern_shape=pat.shape)
    assert found == expected


def test_find_equals_tarn_match_peaks(tmp_path, tarn_match, images):
    image, pattern = images
    write_png(tmp_path / "main.png", image)
    write_png(tmp_path / "pattern.png", pattern)
    expected = tarn_match(tmp_path / "main.png", tmp_path / "pattern.png", "--peaks", "--min-score", 0.3, "--results", 6)
    found = tarnmatch.find(image, pattern, min_score=0.3, max_results=6)
    assert len(found) == len(expected["matches"]) >= 2
    for ours, theirs in zip(found, expected["matches"]):
        assert (ours["x"], ours["y"], ours["edge"]) == (theirs["x"], theirs["y"], theirs["edge"])
        assert ours["score"] == pytest.approx(theirs["score"], abs=1e-6)
        assert ours["sub_x"] == pytest.approx(theirs["subX"], abs=1e-4)
        assert ours["sub_y"] == pytest.approx(theirs["subY"], abs=1e-4)
        assert ours["pattern"] == 0


def test_find_names_patterns_and_variants(tmp_path, tarn_match, images):
    image, pattern = images
    turned = np.rot90(pattern).copy()  # counter-clockwise, as the rotations turn
    image = image.copy()
    image[5 : 5 + turned.shape[0], 130 : 130 + turned.shape[1]] = turned
    other = image[60:75, 10:31].copy()
    found = tarnmatch.find(image, {"logo": pattern, "other": other}, rotations=[0, 90], min_score=0.9)
    places = {(m["pattern"], m["x"], m["y"], m["angle"]) for m in found}
    assert ("logo", 40, 30, 0.0) in places and ("logo", 110, 80, 0.0) in places
    assert ("other", 10, 60, 0.0) in places
    assert any(m["pattern"] == "logo" and m["angle"] == 90.0 for m in found)
    as_list = tarnmatch.find(image, [pattern, other], rotations=[0, 90], min_score=0.9)
    assert [(m["pattern"], m["x"], m["y"]) for m in as_list] == [
        (["logo", "other"].index(m["pattern"]), m["x"], m["y"]) for m in found
    ]
    prepared = tarnmatch.PreparedPatterns({"logo": pattern, "other": other}, rotations=[0, 90])
    assert tarnmatch.find(image, prepared, min_score=0.9) == found
    # the same through tarn-match
    for name, pix in (("main", image), ("logo", pattern), ("other", other)):
        write_png(tmp_path / f"{name}.png", pix)
    expected = tarn_match(tmp_path / "main.png", tmp_path / "logo.png", tmp_path / "other.png",
                          "--peaks", "--rotations", "0,90", "--min-score", 0.9)["matches"]
    assert [(["logo", "other"][e["pattern"] - 1], e["x"], e["y"], e["angle"]) for e in expected] == [
        (m["pattern"], m["x"], m["y"], m["angle"]) for m in found
    ]


def test_plan_measures_what_find_runs_and_keeps_it():
    image, pattern = scene(seed=11, shape=(300, 320), pattern_shape=(40, 36), at=((50, 60), (200, 250)))
    before = tarnmatch.find(image, pattern)
    wisdom = os.path.join(os.environ["XDG_CACHE_HOME"], "tarn-matcher", "fftw-wisdom")
    assert tarnmatch.plan(image, pattern, threads=2) is True
    assert os.path.getsize(wisdom) > 100
    assert tarnmatch.plan(image, pattern, threads=2) is True  # recalled, not measured again
    assert tarnmatch.find(image, pattern) == before
    # sizes that take no FFT need no plan; find's errors are plan's
    assert tarnmatch.plan(image[:30, :30].copy(), pattern[:3, :3].copy()) is False
    with pytest.raises(ValueError, match="larger than the image"):
        tarnmatch.plan(image[:20, :20].copy(), pattern)
    with pytest.raises(ValueError, match="rotations"):
        tarnmatch.plan(image, pattern, rotations=[float("nan")])
    with pytest.raises(ValueError, match="belong to the PreparedPatterns"):
        tarnmatch.plan(image, tarnmatch.PreparedPatterns(pattern), flips=["h"])


def test_colour_arrays_turn_gray_as_the_loader_turns_files(tmp_path):
    rng = np.random.default_rng(3)
    rgb = rng.integers(0, 256, (37, 53, 3), dtype=np.uint8)
    rgb[0, :3] = [[255, 255, 255], [0, 0, 0], [1, 1, 1]]
    write_png(tmp_path / "colour.png", rgb)
    loaded = tarnmatch.load_gray(tmp_path / "colour.png")
    pattern = loaded[10:20, 5:15].copy()
    np.testing.assert_array_equal(tarnmatch.byte_map(rgb, pattern), tarnmatch.byte_map(loaded, pattern))
    rgba = np.concatenate([rgb, rng.integers(0, 256, (37, 53, 1), dtype=np.uint8)], axis=2)
    np.testing.assert_array_equal(tarnmatch.score_map(rgba, pattern), tarnmatch.score_map(loaded, pattern))


def test_gil_is_released_during_a_computation():
    rng = np.random.default_rng(5)
    image = rng.integers(0, 256, (1500, 1500), dtype=np.uint8)
    pattern = image[100:240, 300:451].copy()
    state = {"running": False, "count": 0}

    def work():
        state["running"] = True
        for _ in range(3):
            tarnmatch.score_map(image, pattern, threads=1)
        state["running"] = False

    worker = threading.Thread(target=work)
    worker.start()
    while not state["running"] and worker.is_alive():
        pass
    # Python code runs here while the worker computes; were the GIL held, it could not.
    while state["running"]:
        state["count"] += 1
    worker.join()
    assert state["count"] > 1000


def test_load_gray_reads_what_tarn_match_reads(tmp_path, samples):
    main, _ = samples
    gray = tarnmatch.load_gray(main)
    assert gray.dtype == np.uint8 and gray.ndim == 2 and gray.flags.c_contiguous
    again = tarnmatch.load_gray(os.fsencode(main))
    assert np.array_equal(again, gray)
    # each array owns its pixels (the decoder's own rows or a copy of them) and may be written
    again[0, 0] ^= 0xFF
    assert gray[0, 0] != again[0, 0]
    del again
    assert np.array_equal(tarnmatch.load_gray(main), gray)


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda i, p: tarnmatch.score_map(i.astype(np.float32), p), TypeError, "dtype uint8"),
        (lambda i, p: tarnmatch.score_map(i.tolist(), p), TypeError, "numpy array"),
        (lambda i, p: tarnmatch.find(i, p.astype(np.int16)), TypeError, "dtype uint8"),
        (lambda i, p: tarnmatch.score_map(i[None, None], p), ValueError, "2-D"),
        (lambda i, p: tarnmatch.byte_map(i[:, :, None].repeat(2, 2), p), ValueError, "2-D"),
        (lambda i, p: tarnmatch.score_map(i[:0], p), ValueError, "empty"),
        (lambda i, p: tarnmatch.find(i, p[:, :0]), ValueError, "empty"),
        (lambda i, p: tarnmatch.score_map(p, i), ValueError, "larger than the image"),
        (lambda i, p: tarnmatch.find(i[:10], {"big": p}), ValueError, "larger than the image"),
        (lambda i, p: tarnmatch.find(i, []), ValueError, "empty"),
        (lambda i, p: tarnmatch.find(i, p, min_score=float("nan")), ValueError, "finite"),
        (lambda i, p: tarnmatch.find(i, p, min_score=1.5), ValueError, "min_score"),
        (lambda i, p: tarnmatch.find(i, p, max_overlap=-0.1), ValueError, "max_overlap"),
        (lambda i, p: tarnmatch.find(i, p, max_results=-1), ValueError, "max_results"),
        (lambda i, p: tarnmatch.find(i, p, rotations=[float("inf")]), ValueError, "finite"),
        (lambda i, p: tarnmatch.find(i, p, flips=["x"]), ValueError, "flip"),
        (lambda i, p: tarnmatch.find(i, p, threads=999), ValueError, "threads"),
        (lambda i, p: tarnmatch.score_map(i, p, mask=np.ones((3, 3), bool)), ValueError, "mask"),
        (lambda i, p: tarnmatch.score_map(i, p, mask=np.zeros(p.shape, bool)), ValueError, "no pixel"),
        (lambda i, p: tarnmatch.regions(i, brightness=256), ValueError, "brightness"),
        (lambda i, p: tarnmatch.regions(i, pattern_shape=(0, 3)), ValueError, "pattern_shape"),
    ],
)
def test_bad_arguments_raise_clear_errors(images, call, error, text):
    image, pattern = images
    with pytest.raises(error, match=text):
        call(image, pattern)


@pytest.mark.parametrize("content", [None, b"", b"not an image at all"], ids=["missing", "empty", "garbage"])
def test_unreadable_files_raise_image_load_error(tmp_path, content):
    path = tmp_path / "broken.png"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(tarnmatch.ImageLoadError) as caught:
        tarnmatch.load_gray(path)
    assert isinstance(caught.value, OSError)
    assert caught.value.filename == str(path) and caught.value.reason
    assert str(path) in str(caught.value)

import pytest

np = pytest.importorskip("numpy")
tarnmatch = pytest.importorskip("tarnmatch")
pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
import dask.array as da

import tarnmatch.dask as tdask
from conftest import scene, write_png


def test_batch_on_two_worker_processes_equals_the_serial_result(tmp_path):
    image, pattern = scene()
    paths = []
    for k in range(4):
        path = tmp_path / f"image{k}.png"
        write_png(path, np.roll(image, 9 * k, axis=1))
        paths.append(str(path))
    paths.insert(2, str(tmp_path / "missing.png"))
    (tmp_path / "small.png").write_bytes(b"")
    paths.append(str(tmp_path / "small.png"))
    patterns = {"logo": pattern, "turned": np.rot90(pattern).copy()}
    options = dict(min_score=0.4, max_results=5, rotations=[0, 180])
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        records = tdask.find_in_files(client, paths, patterns, **options)
    assert [r["path"] for r in records] == paths
    for record in records:
        if "missing" in record["path"] or "small" in record["path"]:
            assert record["matches"] is None and record["error"].startswith("ImageLoadError")
            continue
        assert record["error"] is None
        expected = tarnmatch.find(tarnmatch.load_gray(record["path"]), patterns, **options)
        assert record["matches"] == expected and expected


def test_batch_refuses_bad_patterns_before_sending_anything():
    with pytest.raises(ValueError, match="empty"):
        tdask.find_in_files(None, ["a.png"], np.zeros((0, 3), np.uint8))
    with pytest.raises(TypeError, match="unexpected"):
        tdask.find_in_files(None, ["a.png"], np.ones((3, 3), np.uint8), min_scor=0.5)


@pytest.mark.parametrize("chunks", [(64, 80), (50, 300), (300, 41)], ids=["grid", "rows", "columns"])
def test_map_overlap_recipe_equals_the_whole_image_map(chunks):
    image, pattern = scene(shape=(230, 251))
    mask = np.ones(pattern.shape, np.uint8)
    mask[3:6, 4:9] = 0
    for m in (None, mask):
        lazy = tdask.score_map_overlap(da.from_array(image, chunks=chunks), pattern, mask=m)
        whole = tarnmatch.score_map(image, pattern, mask=m)
        assert lazy.shape == whole.shape
        np.testing.assert_allclose(lazy.compute(scheduler="threads"), whole, rtol=0, atol=1e-6)


def test_map_overlap_recipe_takes_blocks_smaller_than_the_pattern():
    image, pattern = scene()
    lazy = tdask.score_map_overlap(da.from_array(image, chunks=(10, 200)), pattern)
    np.testing.assert_allclose(lazy.compute(scheduler="sync"), tarnmatch.score_map(image, pattern), rtol=0, atol=1e-6)

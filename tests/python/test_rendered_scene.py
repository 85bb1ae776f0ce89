"""The rendered views that the test modules share: made once per session, read back with the same pixels."""

import types

import numpy as np

import rendered_scene
from orvane import _orvane as orvane


def test_views_rendered_once_are_read_back_with_the_same_pixels(tmp_path, monkeypatch):
    # As a pytest-xdist worker: the second call finds the first one's folder and reads its PNG files.
    monkeypatch.setenv("PYTEST_XDIST_WORKER", "gw1")
    (tmp_path / "gw1").mkdir()
    factory = types.SimpleNamespace(getbasetemp=lambda: tmp_path / "gw1")
    camera = orvane.geometry.CameraIntrinsics("EQUIDISTANT_FISHEYE", 64, 48, {
        "focal_length": 30.0, "principal_point_x": 32.0, "principal_point_y": 24.0})
    scene = rendered_scene.Scene(seed=3, n_views=3)
    folder, rendered = rendered_scene.render_once(factory, "views", camera, scene)
    again, read = rendered_scene.render_once(factory, "views", camera, scene)
    assert again == folder == tmp_path / "views"
    assert sorted(p.name for p in folder.iterdir()) == ["view_00.png", "view_01.png", "view_02.png"]
    assert len(read) == len(rendered) == 3
    for a, b in zip(rendered, read):
        assert a.dtype == b.dtype == np.uint8 and a.shape == b.shape == (48, 64, 3) and np.array_equal(a, b)
        assert b.flags.writeable
    # A folder left half written by a worker that died is rendered again, not read.
    (tmp_path / "views.done").unlink()
    (folder / "view_01.png").unlink()
    _, redone = rendered_scene.render_once(factory, "views", camera, scene)
    assert all(np.array_equal(a, b) for a, b in zip(rendered, redone))
    assert (folder / "view_01.png").is_file()

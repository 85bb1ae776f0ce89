"""A scene in depth seen from a short track through docs/examples/reconstruct.py with the focal left to it: the
pairs read as turns give a focal 9 % to 19 % long, and the seed's pose through it reverses the baseline and the
depths, a solution the adjustment keeps. The chain seeds again through focals on either side and keeps the
solution that fits, which is the rendered one."""

import numpy as np
import pytest

import rendered_scene
from orvane import _orvane as orvane
from test_docs_planar import FOCAL, rendered, run_example

# (seed, views, track as a share of the test scene's arc): each posed 0.4° to 0.9° off, the baselines turned
# 160° or more, its focal 7 % to 18 % long, before the chain seeded again.
SHORT_TRACKS = {
    "12 views on 7 %": (7, 12, 0.07),
    "10 views on 5 %": (3, 10, 0.05),
    "8 views on 4 %": (11, 8, 0.04),
    "14 views on 5 %": (21, 14, 0.05),
    "12 views on 3 %": (13, 12, 0.03),
}


@pytest.mark.parametrize("name", SHORT_TRACKS, ids=list(SHORT_TRACKS))
def test_a_short_track_in_depth_is_posed_where_it_was_rendered(name, tmp_path_factory, tmp_path):
    seed, views, track = SHORT_TRACKS[name]
    scene = rendered(tmp_path_factory, f"short_track_{seed}_{views}_{track:g}",
                     rendered_scene.Scene(seed=seed, n_views=views, track=track))
    done = run_example(scene.folder, tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"{views} of {views} images posed" in done.stdout
    recon = orvane.io.read_zuvo(str(tmp_path / "scene.zuvo"))
    focal = recon["cameras"][0].focal_lengths[0]
    assert abs(focal / FOCAL - 1) < 0.01, focal
    # With the rendering focal given, these scenes end 0.003° to 0.014° off (median).
    rotation, direction = rendered_scene.relative_pose_errors(scene.scene, recon["quaternions_wxyz"],
                                                              recon["translations_xyz"])
    assert np.median(rotation) < 0.05 and np.median(direction) < 5.0, (np.median(rotation), np.median(direction))
    # The adjustment kept the vote's focal, so the chain seeded again; and it said nothing: it could tell.
    stages = [line.split()[0] for line in done.stdout.splitlines() if line.strip()]
    assert "probe" in stages and done.stdout.rstrip().endswith("0 warnings"), done.stdout

"""A scene in depth seen from a short track through docs/examples/reconstruct.py with the focal left to it: the
pairs read as turns give a focal 9 % to 17 % long, and the seed's pose through it reverses the baseline and the
depths, a solution the adjustment keeps. The chain seeds again through focals on either side and keeps the
solution that fits, which is the rendered one."""

import sys

import numpy as np
import pytest

import rendered_scene
from orvane import _orvane as orvane
from test_docs_planar import EXAMPLE, FOCAL, rendered, run_example

# (seed, views, track as a share of the test scene's arc): each posed 0.4° to 0.8° off, the baselines turned
# 160° or more, its focal 7 % to 23 % long, before the chain seeded again.
SHORT_TRACKS = {
    "12 views on 7 %": (7, 12, 0.07),
    "10 views on 5 %": (3, 10, 0.05),
    "8 views on 4 %": (11, 8, 0.04),
    "14 views on 5 %": (21, 14, 0.05),
    "12 views on 3 %": (13, 12, 0.03),
    # Its adjustment moved the focal from the vote, 492 px, and the second seed through it kept 519 px.
    "12 views on 8 %": (29, 12, 0.08),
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
    # The adjustment kept the vote's focal, so the chain seeded again, or adjusted again from the centres that
    # a turn's rotations leave (the depths trade with the centres on so short a track, and the focal with
    # them); and it said nothing: it could tell.
    stages = [line.split()[0] for line in done.stdout.splitlines() if line.strip()]
    assert {"probe", "turn"} & set(stages) and done.stdout.rstrip().endswith("0 warnings"), done.stdout


def test_a_track_too_short_for_the_estimated_focal_stops_asking_for_it(tmp_path_factory, tmp_path):
    """Through the vote's focal every pair of a 1 % track reads as a turn; with the focal given it poses."""
    scene = rendered(tmp_path_factory, "short_track_41_12_0.01", rendered_scene.Scene(seed=41, n_views=12, track=0.01))
    done = run_example(scene.folder, tmp_path)
    assert done.returncode != 0
    assert done.stderr.strip().splitlines()[-1] == (
        "no image pair has a well-conditioned relative pose: a rotation explains the matches of every pair, so "
        "the camera only turned between the views and the points have no depth; if it moved, give --focal F")
    assert not (tmp_path / "scene.zuvo").exists()
    given = tmp_path / "given"
    given.mkdir()
    done = run_example(scene.folder, given, "--focal", f"{FOCAL:g}")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "12 of 12 images posed" in done.stdout


def fake_run(start, focal, noise, posed=12, kept=1000):
    """What the chain's probe reads of a seeded, grown and adjusted run."""
    camera = orvane.geometry.CameraIntrinsics("SIMPLE_PINHOLE", 480, 360, {
        "focal_length": focal, "principal_point_x": 240.0, "principal_point_y": 180.0})
    return {"start_focal": start, "posed": np.arange(posed), "keep": np.arange(1200) < kept,
            "grown": {"focal": focal}, "adjusted": {"cameras": [camera], "free_point_decision": {"sigma_px": noise}}}


# (first run, probe through 0.8 times its start, probe through 1.25 times: (focal, noise, posed, kept) each;
# the run kept, by position, and whether a warning names --focal.)
PROBES = {
    # The reversed solution near the vote, the right one from under it.
    "the lower start fits": ((494, 0.189), (421, 0.120), (494, 0.183), 1, False),
    "both probes end where the run ended": ((430, 0.054), (430, 0.054), (430, 0.054), 0, False),
    "the higher start fits": ((400, 0.20), (400, 0.21), (470, 0.10), 2, False),
    "another focal, the same noise": ((494, 0.100), (421, 0.095), (494, 0.100), 0, True),
    "less noise, views left out": ((494, 0.189), (421, 0.120, 11), (494, 0.189), 0, True),
    "less noise, observations left out": ((494, 0.189), (421, 0.120, 12, 900), (494, 0.189), 0, True),
}


@pytest.mark.parametrize("name", PROBES, ids=list(PROBES))
def test_the_probe_keeps_the_run_that_fits_and_warns_where_none_does(name):
    sys.path.insert(0, str(EXAMPLE.parent))
    try:
        import reconstruct
    finally:
        sys.path.remove(str(EXAMPLE.parent))
    first, low, high, kept, warned = PROBES[name]
    start = 490.0
    runs = [fake_run(start, *first), fake_run(0.8 * start, *low), fake_run(1.25 * start, *high)]
    asked, warnings = [], []
    by_start = {round(r["start_focal"], 6): r for r in runs[1:]}

    def make_run(focal):
        asked.append(focal)
        return by_start[round(focal, 6)]

    best = reconstruct.probe_focal(runs[0], make_run, lambda stage, text: None, warnings)
    assert asked == pytest.approx([0.8 * start, 1.25 * start])
    assert best is runs[kept]
    assert bool(warnings) == warned, warnings
    assert all(w.endswith("the matches hardly tell the focal; give --focal F") for w in warnings)


@pytest.mark.parametrize("low_end, asked_high", [(330.0, False), (380.0, True), (421.0, True)],
                         ids=["growth carried it 16 % past its seed", "3 % past it", "back towards the run"])
def test_a_probe_whose_growth_carried_the_focal_past_its_seed_leaves_the_other_side_unprobed(low_end, asked_high):
    """The probe through 0.8 times the start wins; only where its growth ended 5 % or more past its own seed,
    away from the run's, is the focal on that side, and the probe through 1.25 times not made."""
    sys.path.insert(0, str(EXAMPLE.parent))
    try:
        import reconstruct
    finally:
        sys.path.remove(str(EXAMPLE.parent))
    start = 490.0
    runs = {round(0.8 * start, 6): fake_run(0.8 * start, low_end, 0.06),
            round(1.25 * start, 6): fake_run(1.25 * start, 600.0, 0.5)}
    asked = []

    def make_run(focal):
        asked.append(focal)
        return runs[round(focal, 6)]

    first = fake_run(start, 494.0, 0.7)
    best = reconstruct.probe_focal(first, make_run, lambda stage, text: None, [])
    assert best is runs[round(0.8 * start, 6)]
    assert asked == pytest.approx([0.8 * start, 1.25 * start] if asked_high else [0.8 * start])

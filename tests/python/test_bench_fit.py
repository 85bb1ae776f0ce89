"""orvane.bench stage, fit and evaluate on a textured plane seen face on, where every view of a patch looks the
same: the fit's answer is known, and the readings of a well-placed track are exact."""

import inspect

import numpy as np
import pytest

import plane_scene as ps
from lock_probe import releases_the_lock
from orvane import _orvane

bn = _orvane.bench
pt = _orvane.patches

READING_KEYS = ["stage", "measured", "unmeasured", "turned_in", "turned_out", "reference", "at_infinity",
                "position", "direction", "condition_number"]
FIT_KEYS = ["placed", "kept_at_seed", "at_infinity", "position", "direction", "condition_number",
            "classification", "evaluate"]
CLASSIFICATION_KEYS = ["at_infinity", "position", "direction", "reason", "sigma_px", "threshold", "bearing_cost",
                       "depth_score", "midpoint_bound", "depth_likelihood_ratio", "distance", "min_depth",
                       "num_views", "max_pair_angle_deg", "text"]


def keys_among(d, table):
    """The dict's keys are the table's in its order, less the ones left out."""
    assert [k for k in table if k in d] == list(d)


def track(p=0, **kw):
    edited = ps.edited(**kw)
    _, t = bn.create_track(bn.Bench(), edited, p)
    return edited, t


def cluster(p=0):
    """A cluster seeded in every image at the point's projection plus that image's seed offset, all in."""
    point = ps.point(p)
    _, c = bn.create_cluster(bn.Bench(), 0, "stem", ps.project(point, 0) + ps.SEED_OFFSETS[0], radius_px=8.0)
    for i in (1, 2):
        c, _ = bn.add_observation(c, i, ps.project(point, i) + ps.SEED_OFFSETS[i])
        c, _ = bn.set_verdict(c, i, "in")
    return c


def keypoints(t):
    return np.array([t.observation(i)["track"]["keypoint"] for i in range(t.observation_count)], np.float64)


def truth(t, p=0):
    return np.array([ps.project(ps.point(p), t.observation(i)["image"]) for i in range(t.observation_count)])


def assert_registered(t, p=0):
    # Congealing registers the views to each other: what stays is one drift common to every view.
    off = keypoints(t) - truth(t, p)
    np.testing.assert_allclose(off, np.broadcast_to(off.mean(axis=0), off.shape), atol=0.02)


def test_signatures_and_keywords():
    for fn, text in [
            (bn.evaluate, "(track, edited, images, *, max_seed_offset_px=None, max_cache_bytes=None)"),
            (bn.fit, "(track, edited, images, *, max_seed_offset_px=None, max_cache_bytes=None, sigma_px=None, "
                     "depth_likelihood_ratio_threshold=None)"),
            (bn.set_stage, "(track, edited, images, stage, *, sigma_px=None, depth_likelihood_ratio_threshold=None)")]:
        assert str(inspect.signature(fn)) == text
    edited, t = track()
    for call in (lambda: bn.evaluate(t, edited, ps.images(), sigma_px=1.0),
                 lambda: bn.evaluate(t, edited, ps.images(), depth_likelihood_ratio_threshold=1.0),
                 lambda: bn.set_stage(t, edited, ps.images(), "track", max_cache_bytes=1),
                 lambda: bn.fit(t, edited, ps.images(), 64.0)):
        with pytest.raises(TypeError):
            call()


def test_fit_registers_the_views_and_reads_the_result():
    edited, t = track()
    seeds = keypoints(t)
    assert not np.allclose(seeds - truth(t), (seeds - truth(t))[0])
    fitted, report = bn.fit(t, edited, ps.images())
    keys_among(report, FIT_KEYS)
    assert "direction" not in report and report["at_infinity"] is False
    assert (report["placed"], report["kept_at_seed"]) == (3, 0)
    assert_registered(fitted)
    np.testing.assert_allclose(keypoints(t), seeds)  # the track passed in is as it was
    # The point is where the keypoints meet, on the plane.
    np.testing.assert_allclose(report["position"], fitted.position, atol=1e-12)
    assert report["position"].dtype == np.float64 and report["position"].shape == (3,)
    assert abs(report["position"][2] + ps.DEPTH) < 0.01
    c = report["classification"]
    keys_among(c, CLASSIFICATION_KEYS)
    assert (c["at_infinity"], c["reason"], c["threshold"], c["num_views"]) == (False, "score_cleared", 25.0, 3)
    np.testing.assert_array_equal(c["position"], report["position"])
    assert c["text"].startswith("finite at (") and isinstance(report["condition_number"], float)
    # The closing reading: every view of the placed patch agrees with the others.
    reading = report["evaluate"]
    keys_among(reading, READING_KEYS)
    assert (reading["stage"], reading["measured"], reading["unmeasured"]) == ("track", 3, 0)
    np.testing.assert_array_equal(reading["position"], report["position"])
    for i in range(fitted.observation_count):
        assert fitted.observation(i)["track"]["zncc"] > 0.999
    again = bn.evaluate(fitted, edited, ps.images())[1]
    assert list(again) == list(reading) and again["measured"] == reading["measured"]


def test_evaluate_reads_at_each_stage():
    edited, t = track()
    bearing_edited, bearing = track(2, at_infinity=(2,))
    cases = [
        (edited, t, "track", ["position"], ["reference", "direction"]),
        (edited, cluster(), "cluster", ["reference"], ["position", "direction", "condition_number"]),
        (bearing_edited, bearing, "track", ["direction"], ["position", "reference"]),
    ]
    for e, before, stage, present, absent in cases:
        read, report = bn.evaluate(before, e, ps.images())
        keys_among(report, READING_KEYS)
        assert report["stage"] == stage and report["measured"] == before.observation_count
        assert report["at_infinity"] is (stage == "track" and before.at_infinity)
        assert all(k in report for k in present) and not any(k in report for k in absent)
        # A reading moves nothing: the keypoints or seeds stay where they were.
        for i in range(before.observation_count):
            was, now = before.observation(i), read.observation(i)
            record = "track" if stage == "track" else "cluster"
            where = "keypoint" if stage == "track" else "seed_position"
            np.testing.assert_array_equal(was[record][where], now[record][where])
    np.testing.assert_array_equal(bn.evaluate(bearing, bearing_edited, ps.images())[1]["direction"], [0, 0, -1])
    # At the cluster stage the refinement puts every member on the same spot of the plane.
    read, report = bn.evaluate(cluster(), edited, ps.images())
    placed = np.array([read.observation(i)["cluster"]["position"] for i in range(3)])
    off = placed - truth(read)
    np.testing.assert_allclose(off, np.broadcast_to(off.mean(axis=0), off.shape), atol=0.05)
    assert report["reference"] in range(3)


def test_evaluate_repaints_the_unpinned_verdicts():
    # Point 0's keypoint in image 2 sits far from where the plane puts it.
    d = ps.scene_dict()
    row = next(r for r, (p, i) in enumerate(zip(d["point_indexes"], d["image_indexes"])) if (p, i) == (0, 2))
    d["keypoints_xy"][row] += (15.0, 9.0)
    edited = _orvane.reconstruction.EditedReconstruction(_orvane.reconstruction.ZuvoReconstruction.from_data(
        "/nowhere", d))
    _, t = bn.create_track(bn.Bench(), edited, 0)
    pinned, report = bn.evaluate(t, edited, ps.images())
    assert (report["turned_in"], report["turned_out"], pinned.verdict_counts) == (0, 0, (3, 0))
    free, _ = bn.unpin_verdict(t, "all")
    read, report = bn.evaluate(free, edited, ps.images())
    assert (report["turned_in"], report["turned_out"]) == (0, 1)
    assert read.repainted and not free.repainted and read.verdict_counts == (2, 1)
    assert read.observation(2)["verdict"] == "out" and read.observation(2)["track"]["zncc"] < 0.7
    # Read again, a repainted track keeps its verdicts.
    assert bn.evaluate(read, edited, ps.images())[1]["turned_out"] == 0


def test_keywords_reach_the_core():
    edited, t = track()
    images = ps.images()
    plain = bn.fit(t, edited, images)[1]
    spelt = bn.fit(t, edited, images, max_seed_offset_px=64.0, max_cache_bytes=268435456,
                   depth_likelihood_ratio_threshold=25.0)[1]
    nones = bn.fit(t, edited, images, max_seed_offset_px=None, max_cache_bytes=None, sigma_px=None,
                   depth_likelihood_ratio_threshold=None)[1]
    for other in (spelt, nones):
        np.testing.assert_array_equal(other["position"], plain["position"])
        assert other["classification"]["text"] == plain["classification"]["text"]
    # A seed past the offset bound comes back unmeasured, with the bound named.
    read, report = bn.evaluate(t, edited, images, max_seed_offset_px=0.01)
    assert (report["measured"], report["unmeasured"]) == (0, 3)
    assert "beyond the 0 px bound" in read.observation(0)["track"]["reason"]
    c = bn.fit(t, edited, images, sigma_px=2.0, depth_likelihood_ratio_threshold=1e9)[1]["classification"]
    assert (c["sigma_px"], c["threshold"], c["at_infinity"]) == (2.0, 1e9, True)
    assert bn.set_stage(cluster(), edited, images, "track", sigma_px=2.0)[1]["fit"]["classification"]["sigma_px"] == 2.0


def test_a_pyramid_set_reads_as_the_list_does():
    r = ps.reconstruction()
    edited = _orvane.reconstruction.EditedReconstruction(r)
    _, t = bn.create_track(bn.Bench(), edited, 0)
    pyramids = pt.ImagePyramidSet(r, ps.images())
    by_list, by_set = bn.fit(t, edited, ps.images()), bn.fit(t, edited, pyramids)
    np.testing.assert_array_equal(keypoints(by_list[0]), keypoints(by_set[0]))
    np.testing.assert_array_equal(by_list[1]["position"], by_set[1]["position"])
    assert bn.evaluate(t, edited, pyramids)[1].keys() == bn.evaluate(t, edited, ps.images())[1].keys()


def test_set_stage_up_down_and_unchanged():
    edited, _ = track()
    images = ps.images()
    up, report = bn.set_stage(cluster(), edited, images, "track")
    assert list(report) == ["from", "to", "changed", "fit"]
    assert (report["from"], report["to"], report["changed"]) == ("cluster", "track", True)
    keys_among(report["fit"], FIT_KEYS)
    assert "classification" in report["fit"] and report["fit"]["evaluate"]["stage"] == "track"
    assert up.stage == "track" and up.observation(0).get("cluster") is None
    assert_registered(up)

    same, report = bn.set_stage(up, edited, images, "track")
    assert report == {"from": "track", "to": "track", "changed": False}
    np.testing.assert_array_equal(keypoints(same), keypoints(up))

    down, report = bn.set_stage(up, edited, images, "cluster")
    assert list(report) == ["from", "to", "changed", "reference"]
    assert (report["from"], report["to"], report["changed"]) == ("track", "cluster", True)
    assert down.stage == "cluster" and down.reference == report["reference"]
    for i in range(3):
        np.testing.assert_allclose(down.observation(i)["cluster"]["seed_position"], keypoints(up)[i], atol=1e-4)

    # The upgraded track goes into the reconstruction as a new point.
    after, report = bn.commit(edited, up)
    assert report["label"] == "Committed track: 3 observations in the reconstruction"
    assert after.point_count == edited.point_count + 1


def test_set_stage_reads_the_word_before_the_photographs():
    edited, t = track()
    for word, shown in [("Track", '"Track"'), ("", '""'), ('tr"ack\n', '"tr\\"ack\\n"')]:
        with pytest.raises(ValueError) as info:
            bn.set_stage(t, edited, None, word)
        assert str(info.value) == f"unknown stage: {shown} (expected cluster|track)"
        assert info.value.__cause__ is None and info.value.__context__ is None
    with pytest.raises(TypeError):
        bn.set_stage(t, edited, ps.images(), 1)


def turned_out(t, *observations):
    for i in observations:
        t, _ = bn.set_verdict(t, i, "out")
    return t


def refusal_cases():
    edited, t = track()
    images = ps.images()
    one_in = turned_out(t, 1, 2)
    # An observation in an image the reconstruction lacks, as a search over another image list could add.
    stray, _ = bn.add_observation(t, 7, (10.0, 10.0))
    stray, _ = bn.set_verdict(stray, 3, "in")
    stray_cluster, _ = bn.add_observation(cluster(), 7, (10.0, 10.0))
    parallel = "images must be parallel to the scene's 3 views, got 2"
    kinds = "images must be a list of HxW[xC] uint8 numpy arrays or an ImagePyramidSet"
    return [
        (lambda: bn.fit(one_in, edited, images), ValueError,
         "1 observations are in, and the track stage needs two or more"),
        (lambda: bn.set_stage(turned_out(cluster(), 1, 2), edited, images, "track"), ValueError,
         "1 observations are in, and the track stage needs two or more"),
        (lambda: bn.fit(stray, edited, images), ValueError, "image 7 has no decoded view with a pose in this fit"),
        (lambda: bn.evaluate(stray, edited, images), ValueError,
         "image 7 has no decoded view with a pose in this evaluation"),
        (lambda: bn.fit(stray_cluster, edited, images), ValueError,
         "image 7 has no decoded view with a pose in this fit"),
        (lambda: bn.evaluate(stray_cluster, edited, images), ValueError,
         "image 7 has no decoded view with a pose in this evaluation"),
        (lambda: bn.evaluate(t, edited, images, max_cache_bytes=1000), ValueError,
         "this round's tiles would take 420 KB and the budget is 1000 bytes; narrow the search or turn out the "
         "observations furthest from the projection"),
        (lambda: bn.evaluate(t, edited, images[:2]), ValueError, parallel),
        (lambda: bn.set_stage(cluster(), edited, images[:2], "track"), ValueError, parallel),
        (lambda: bn.fit(t, edited, {0: images[0]}), TypeError, kinds),
        (lambda: bn.evaluate(t, edited, max_cache_bytes=-1, images=images), OverflowError, None),
        (lambda: bn.fit(t, edited, images, max_cache_bytes=2**64), OverflowError, None),
        (lambda: bn.fit(t, edited, images, max_cache_bytes=1.5), TypeError, None),
        (lambda: bn.fit(t, edited, images, sigma_px="1"), TypeError, None),
        (lambda: bn.evaluate(edited, edited, images), TypeError, None),
        (lambda: bn.fit(t, t, images), TypeError, None),
    ]


def test_refusals():
    for call, kind, message in refusal_cases():
        with pytest.raises(kind) as info:
            call()
        if message is not None:
            assert str(info.value) == message
        if kind is ValueError:
            assert info.value.__cause__ is None and info.value.args == (message,)


def test_fit_and_evaluate_let_other_threads_run():
    edited, t = track()
    images = pt.ImagePyramidSet(ps.reconstruction(), ps.images())
    # Many observations per image make the calls long enough for the probe; a reading reads the outs too.
    for i in range(60):
        t, _ = bn.add_observation(t, i % 3, ps.project(ps.point(0), i % 3) + (0.1 * (i % 7), 0.0))
    assert any(releases_the_lock(lambda: bn.evaluate(t, edited, images)) for _ in range(5))
    assert any(releases_the_lock(lambda: bn.fit(t, edited, images, sigma_px=1.0)) for _ in range(5))
    assert any(releases_the_lock(lambda: bn.set_stage(cluster(), edited, images, "track")) for _ in range(5))

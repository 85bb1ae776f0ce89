"""orvane.io matches files: the matches dictionary both ways, the verifier, MatchesFile and the cluster arguments."""

import json
import threading
import zipfile

import numpy as np
import pytest

from orvane import _orvane

io = _orvane.io
zstandard = pytest.importorskip("zstandard")
xxhash = pytest.importorskip("xxhash")

NO_REF = 0xFFFFFFFF


def metadata(**counts):
    md = {
        "version": 6,
        "matching_method": "kdforest",
        "matching_tool": "orvane",
        "matching_tool_version": "0.1.0",
        "matching_options": {"ratio": 0.8, "k": 2},
        "workspace": {
            "absolute_path": "/data/ws",
            "relative_path": "..",
            "contents": {"feature_tool": "orvane-sift", "feature_type": "sift",
                         "feature_options": {"octaves": 4}, "feature_prefix_dir": ".features"},
        },
        "timestamp": "2026-01-02T03:04:05Z",
        "image_count": 3,
    }
    md.update(counts)
    md.setdefault("has_two_view_geometries", False)
    return md


def image_table(names=("a", "b", "c")):
    n = len(names)
    return {
        "image_names": list(names),
        "feature_tool_hashes": [bytes(range(i, i + 16)) for i in range(n)],
        "sift_content_hashes": [bytes([200 + i] * 16) for i in range(n)],
        "feature_counts": np.array([10, 20, 30][:n], dtype=np.uint32),
        "image_dims": np.array([[640, 480]] * n, dtype=np.uint32).reshape(n, 2),
    }


def pairs_dict(tvg=False):
    d = {"metadata": metadata(image_pair_count=2, match_count=7, has_two_view_geometries=tvg)}
    d.update(image_table())
    d.update({
        "image_index_pairs": np.array([[0, 1], [1, 2]], dtype=np.uint32),
        "match_counts": np.array([3, 4], dtype=np.uint32),
        "match_feature_indexes": np.array([[0, 1], [2, 3], [9, 19], [0, 0], [5, 6], [19, 29], [7, 8]], dtype=np.uint32),
        "match_descriptor_distances": np.array([0.5, 1.5, 2.5, 0, 10, 3.25, 7], dtype=np.float32),
        "has_two_view_geometries": tvg,
    })
    if tvg:
        d.update({
            "tvg_metadata": {"image_pair_count": 2, "inlier_count": 3, "verification_tool": "orvane-verify",
                             "verification_options": {"max_error": 4.0}},
            "config_types": ["calibrated", "planar"],
            "config_indexes": np.array([1, 0], dtype=np.uint8),
            "inlier_counts": np.array([1, 2], dtype=np.uint32),
            "inlier_feature_indexes": np.array([[2, 3], [0, 0], [19, 29]], dtype=np.uint32),
            "f_matrices": np.full((2, 3, 3), 0.25),
            "e_matrices": np.full((2, 3, 3), -1.5),
            "h_matrices": np.arange(18, dtype=np.float64).reshape(2, 3, 3),
            "quaternions_wxyz": np.array([[0.5, 0.5, 0.5, 0.5], [1, 0, 0, 0]]),
            "translations_xyz": np.array([[1.0, 2, 3], [-4, 5, -6]]),
        })
    return d


def clusters_dict(patches=True):
    d = {"metadata": metadata(cluster_count=2, cluster_member_count=6, has_clusters=True,
                              has_cluster_patches=patches)}
    d.update(image_table())
    d.update({
        "has_clusters": True,
        "cluster_starts": np.array([0, 3, 6], dtype=np.uint32),
        "member_images": np.array([0, 1, 2, 0, 2, 2], dtype=np.uint32),
        "member_features": np.array([1, 2, 3, 4, 5, 6], dtype=np.uint32),
        "matcher_options": {"min_cluster": 2},
        "member_positions": np.arange(12, dtype=np.float32).reshape(6, 2),
        "member_affine_shapes": np.tile(np.array([[2, 0.5], [-0.5, 3]], dtype=np.float32), (6, 1, 1)),
        "has_cluster_patches": patches,
        "has_two_view_geometries": False,
    })
    if patches:
        d.update({
            "reference_members": np.array([0, 4], dtype=np.uint32),
            "member_status": np.array([0, 1, 1, 2, 0, 3], dtype=np.uint8),
            "member_zncc": np.array([1, 0.9, 0.8, 0.1, 1, 0.7], dtype=np.float32),
            "member_shift_px": np.array([0, 0.5, 0.25, 3, 0, 9], dtype=np.float32),
            "member_consistency_residual": np.array([0, 0.5, 0.25, 1, 0, 2], dtype=np.float32),
            "refine_options": {"patch_size": 16},
        })
    return d


PAIR_KEYS = ["image_index_pairs", "match_counts", "match_feature_indexes", "match_descriptor_distances"]
CLUSTER_KEYS = ["cluster_starts", "member_images", "member_features", "member_positions", "member_affine_shapes",
                "matcher_options"]
PATCH_KEYS = ["reference_members", "member_status", "member_zncc", "member_shift_px", "member_consistency_residual",
              "refine_options"]
TVG_KEYS = ["tvg_metadata", "config_types", "config_indexes", "inlier_counts", "inlier_feature_indexes", "f_matrices",
            "e_matrices", "h_matrices", "quaternions_wxyz", "translations_xyz"]
HEAD = ["metadata", "content_hash", "image_names", "feature_tool_hashes", "sift_content_hashes", "feature_counts",
        "image_dims"]


def assert_same(got, want):
    for key, value in want.items():
        if key in ("metadata", "content_hash"):
            continue
        if isinstance(value, np.ndarray):
            assert got[key].dtype == value.dtype, key
            assert got[key].flags.c_contiguous
            np.testing.assert_array_equal(got[key], value, err_msg=key)
        else:
            assert got[key] == value, key


@pytest.mark.parametrize("make, keys", [
    (lambda: pairs_dict(False), HEAD + PAIR_KEYS + ["has_clusters", "has_cluster_patches", "has_two_view_geometries"]),
    (lambda: pairs_dict(True), HEAD + PAIR_KEYS + ["has_clusters", "has_cluster_patches", "has_two_view_geometries"]
     + TVG_KEYS),
    (lambda: clusters_dict(True), HEAD + ["has_clusters"] + CLUSTER_KEYS + ["has_cluster_patches"] + PATCH_KEYS
     + ["has_two_view_geometries"]),
    (lambda: clusters_dict(False), HEAD + ["has_clusters"] + CLUSTER_KEYS + ["has_cluster_patches",
                                                                            "has_two_view_geometries"]),
])
def test_round_trip_keeps_keys_order_and_values(tmp_path, make, keys):
    data = make()
    path = tmp_path / "deep" / "er" / "x.matches"
    assert io.write_matches(path, data) is None
    got = io.read_matches(str(path))
    assert list(got) == keys
    assert_same(got, data)
    want = dict({"has_clusters": False, "has_cluster_patches": False}, **data["metadata"])
    assert got["metadata"] == dict(want, matching_options={"k": 2, "ratio": 0.8})
    assert io.read_matches_metadata(path) == got["metadata"]
    assert io.verify_matches(path) == (True, [])
    # What read_matches gives is written back unchanged, at any level.
    again = tmp_path / "again.matches"
    io.write_matches(again, got, zstd_level=19)
    assert io.read_matches(again)["content_hash"] == got["content_hash"]


def test_metadata_counts_follow_the_backbone(tmp_path):
    io.write_matches(tmp_path / "p.matches", pairs_dict())
    io.write_matches(tmp_path / "c.matches", clusters_dict())
    pm = io.read_matches_metadata(tmp_path / "p.matches")
    cm = io.read_matches_metadata(tmp_path / "c.matches")
    assert "image_pair_count" in pm and "cluster_count" not in pm and "cluster_member_count" not in pm
    assert "cluster_count" in cm and "image_pair_count" not in cm and "match_count" not in cm
    assert list(pm) == ["version", "matching_method", "matching_tool", "matching_tool_version", "matching_options",
                        "workspace", "timestamp", "image_count", "image_pair_count", "match_count",
                        "has_two_view_geometries", "has_clusters", "has_cluster_patches"]


def stored_entries(path):
    with zipfile.ZipFile(path) as z:
        names = z.namelist()
        return names, {n: zstandard.ZstdDecompressor().decompress(z.read(n)) for n in names}


def recompute(payloads):
    """Every digest from the decompressed payloads alone."""
    def h(data):
        return xxhash.xxh3_128(data).hexdigest()

    md = json.loads(payloads["metadata.json.zst"])
    sections = [("metadata", payloads["metadata.json.zst"])]

    def section(prefix):
        joined = b"".join(payloads[n] for n in sorted(payloads) if n.startswith(prefix))
        return joined

    sections.append(("images", section("images/")))
    if md.get("has_clusters"):
        sections.append(("clusters", section("clusters/")))
        if md.get("has_cluster_patches"):
            sections.append(("cluster_patches", section("cluster_patches/")))
    else:
        sections.append(("image_pairs", section("image_pairs/")))
    if md["has_two_view_geometries"]:
        sections.append(("two_view_geometries", section("two_view_geometries/")))
    out = {f"{key}_xxh128": h(data) for key, data in sections}
    content = b"".join(xxhash.xxh3_128(data).intdigest().to_bytes(16, "big") for _, data in sections)
    out["content_xxh128"] = h(content)
    return out


@pytest.mark.parametrize("make", [lambda: pairs_dict(True), lambda: clusters_dict(True)])
def test_digests_recomputed_with_independent_tools(tmp_path, make):
    path = tmp_path / "d.matches"
    io.write_matches(path, make(), zstd_level=1)
    names, payloads = stored_entries(path)
    assert names[0] == "metadata.json.zst" and names[-1] == "content_hash.json.zst"
    stored = json.loads(payloads["content_hash.json.zst"])
    assert stored == recompute(payloads)
    assert list(stored) == list(io.read_matches(path)["content_hash"])
    for name in names:
        with zipfile.ZipFile(path) as z:
            assert z.getinfo(name).compress_type == zipfile.ZIP_STORED
    assert json.loads(payloads["images/metadata.json.zst"]) == {"image_count": 3}
    assert payloads["metadata.json.zst"].startswith(b'{"version":6,"matching_method":"kdforest"')


def test_pairwise_file_has_exactly_its_entries_and_renaming_changes_two_digests(tmp_path):
    io.write_matches(tmp_path / "a.matches", pairs_dict())
    names, _ = stored_entries(tmp_path / "a.matches")
    assert names == ["metadata.json.zst", "images/feature_counts.3.uint32.zst",
                     "images/feature_tool_hashes.3.uint128.zst", "images/image_dims.3.2.uint32.zst",
                     "images/metadata.json.zst", "images/names.json.zst", "images/sift_content_hashes.3.uint128.zst",
                     "image_pairs/image_index_pairs.2.2.uint32.zst", "image_pairs/match_counts.2.uint32.zst",
                     "image_pairs/match_descriptor_distances.7.float32.zst",
                     "image_pairs/match_feature_indexes.7.2.uint32.zst", "image_pairs/metadata.json.zst",
                     "content_hash.json.zst"]
    renamed = pairs_dict()
    renamed["image_names"] = ["a", "b", "z"]
    io.write_matches(tmp_path / "b.matches", renamed)
    first = io.read_matches(tmp_path / "a.matches")["content_hash"]
    second = io.read_matches(tmp_path / "b.matches")["content_hash"]
    assert [k for k in first if first[k] != second[k]] == ["images_xxh128", "content_xxh128"]


def test_reversed_entry_order_still_verifies(tmp_path):
    path = tmp_path / "r.matches"
    io.write_matches(path, clusters_dict())
    names, payloads = stored_entries(path)
    with zipfile.ZipFile(tmp_path / "rev.matches", "w", zipfile.ZIP_STORED) as z:
        for n in reversed(names):
            z.writestr(n, zstandard.ZstdCompressor(level=7).compress(payloads[n]))
    assert io.verify_matches(tmp_path / "rev.matches") == (True, [])
    assert io.read_matches(tmp_path / "rev.matches")["content_hash"] == io.read_matches(path)["content_hash"]


def rewritten(tmp_path, source, edit, name="m.matches"):
    names, payloads = stored_entries(source)
    edit(payloads)
    target = tmp_path / name
    with zipfile.ZipFile(target, "w", zipfile.ZIP_STORED) as z:
        for n in names:
            if n in payloads:
                z.writestr(n, zstandard.ZstdCompressor().compress(payloads[n]))
    return target


def test_verifier_reports_and_raises(tmp_path):
    src = tmp_path / "s.matches"
    io.write_matches(src, pairs_dict())

    def flip(p):
        b = bytearray(p["image_pairs/match_counts.2.uint32.zst"])
        b[0] ^= 1
        p["image_pairs/match_counts.2.uint32.zst"] = bytes(b)

    ok, problems = io.verify_matches(rewritten(tmp_path, src, flip))
    assert ok is False
    assert problems[0].startswith("Image pairs hash mismatch: computed ")
    assert problems[-1].startswith("Overall content hash mismatch: computed ")
    with pytest.raises(OSError, match="^Failed to open file '.*missing.matches': "):
        io.verify_matches(tmp_path / "missing.matches")
    (tmp_path / "junk.matches").write_bytes(b"not a zip")
    with pytest.raises(OSError, match="^ZIP error: "):
        io.read_matches(tmp_path / "junk.matches")
    with pytest.raises(OSError, match="^Failed to open file "):
        io.read_matches(tmp_path / "missing.matches")


def test_reader_gates_through_python(tmp_path):
    src = tmp_path / "s.matches"
    io.write_matches(src, pairs_dict(True))

    def set_version(v):
        def edit(p):
            md = json.loads(p["metadata.json.zst"])
            md["version"] = v
            p["metadata.json.zst"] = json.dumps(md, separators=(",", ":")).encode()
            if v < 4:
                del p["images/image_dims.3.2.uint32.zst"]
        return edit

    with pytest.raises(OSError, match=r"^Invalid format: unsupported \.matches format version 7 "
                                      r"\(this build supports up to 6\)$"):
        io.read_matches(rewritten(tmp_path, src, set_version(7)))
    assert io.read_matches_metadata(rewritten(tmp_path, src, set_version(9)))["version"] == 9
    old = io.read_matches(rewritten(tmp_path, src, set_version(1)))
    assert "image_dims" not in old and old["metadata"]["version"] == 6
    np.testing.assert_array_equal(old["quaternions_wxyz"][0], [0.5, 0.5, -0.5, -0.5])
    np.testing.assert_array_equal(old["translations_xyz"][0], [1, -2, -3])
    with pytest.raises(KeyError, match="image_dims"):
        io.write_matches(tmp_path / "w.matches", old)

    def count_float(p):
        p["images/metadata.json.zst"] = b'{"image_count":3.0}'

    with pytest.raises(OSError, match="^Invalid format: images/metadata.json.zst image_count doesn't match"):
        io.read_matches(rewritten(tmp_path, src, count_float))


def write_refusal(tmp_path, data, exc, message):
    target = tmp_path / "no" / "x.matches"
    with pytest.raises(exc) as info:
        io.write_matches(target, data)
    text = info.value.args[0] if exc is KeyError else str(info.value)
    assert text == message
    assert not (tmp_path / "no").exists()


@pytest.mark.parametrize("edit, exc, message", [
    (lambda d: d.pop("image_dims"), KeyError, "image_dims"),
    (lambda d: d.pop("has_two_view_geometries"), KeyError, "has_two_view_geometries"),
    (lambda d: d.update(has_two_view_geometries=None), TypeError, None),
    (lambda d: d.update(match_counts=None), TypeError, None),
    (lambda d: d.update(match_descriptor_distances=d["match_descriptor_distances"].astype(np.float64)), TypeError,
     None),
    (lambda d: d.update(feature_counts=d["feature_counts"].astype(np.int64)), TypeError, None),
    (lambda d: d.update(image_index_pairs=d["image_index_pairs"].reshape(-1)), TypeError, None),
    (lambda d: d["sift_content_hashes"].__setitem__(2, b"x" * 15), ValueError,
     "Element at index 2 has length 15, expected 16"),
    (lambda d: d.update(image_names="abc"), TypeError, None),
    (lambda d: d["metadata"].pop("timestamp"), ValueError, None),
    (lambda d: d.update(has_cluster_patches=True, reference_members=np.zeros(2, np.uint32),
                        member_status=np.zeros(6, np.uint8), member_zncc=np.zeros(6, np.float32),
                        member_shift_px=np.zeros(6, np.float32),
                        member_consistency_residual=np.zeros(6, np.float32), refine_options=None),
     OSError, "Invalid format: cluster_patches requires the clusters section"),
    (lambda d: d["image_index_pairs"].__setitem__(1, [0, 1]), OSError,
     "Invalid format: image_index_pairs not sorted at index 1: (0, 1) >= (0, 1)"),
    (lambda d: d["metadata"].update(cluster_count=1), OSError,
     "Invalid format: pairwise file must not set metadata.cluster_count / cluster_member_count"),
])
def test_write_refusals_leave_nothing_on_disk(tmp_path, edit, exc, message):
    data = pairs_dict()
    edit(data)
    target = tmp_path / "no" / "x.matches"
    with pytest.raises(exc) as info:
        io.write_matches(target, data)
    if message is not None:
        text = info.value.args[0] if exc is KeyError else str(info.value)
        assert text == message
    assert not (tmp_path / "no").exists()


def test_two_view_keys_are_read_in_order(tmp_path):
    data = pairs_dict(True)
    data["config_types"] = ["calibrated", "Planar"]
    data["config_indexes"] = None  # never reached
    write_refusal(tmp_path, data, ValueError, 'Invalid format: Unknown TwoViewGeometryConfig: "Planar"')
    data["config_types"] = "calibrated"
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        io.write_matches(tmp_path / "x.matches", data)
    clusters = clusters_dict()
    clusters["has_two_view_geometries"] = True
    clusters.update({k: v for k, v in pairs_dict(True).items() if k in TVG_KEYS})
    write_refusal(tmp_path, clusters, OSError, "Invalid format: two_view_geometries requires the image_pairs section")


def test_flags_content_hash_and_layouts(tmp_path):
    # has_clusters None or missing means pairs; cluster keys are then ignored, and pairs keys in a clusters dict too.
    data = pairs_dict()
    data.update({k: v for k, v in clusters_dict().items() if k in CLUSTER_KEYS})
    data["has_clusters"] = None
    data["content_hash"] = {"content_xxh128": "0" * 32}
    io.write_matches(tmp_path / "p.matches", data)
    clusters = clusters_dict()
    clusters.update({k: v for k, v in pairs_dict().items() if k in PAIR_KEYS})
    clusters["has_clusters"] = np.bool_(True)
    io.write_matches(tmp_path / "c.matches", clusters)
    assert io.read_matches(tmp_path / "c.matches")["has_clusters"] is True
    got = io.read_matches(tmp_path / "p.matches")
    assert got["content_hash"] == recompute(stored_entries(tmp_path / "p.matches")[1])
    # Any memory layout is taken as its logical values.
    strided = pairs_dict()
    strided["match_feature_indexes"] = np.asfortranarray(strided["match_feature_indexes"])
    strided["feature_counts"] = np.array([30, 20, 10], dtype=np.uint32)[::-1]
    io.write_matches(tmp_path / "s.matches", strided)
    assert io.read_matches(tmp_path / "s.matches")["content_hash"] == got["content_hash"]
    # Without positions and shapes a clusters dictionary is refused by the writer.
    bare = clusters_dict()
    bare["member_positions"] = None
    del bare["member_affine_shapes"]
    with pytest.raises(OSError, match=r"^Shape mismatch: clusters\.member_positions and "):
        io.write_matches(tmp_path / "bare.matches", bare)
    with pytest.raises(TypeError):
        io.write_matches(tmp_path / "x.matches", data, zstd_level=None)
    with pytest.raises(TypeError):
        io.write_matches(tmp_path / "x.matches", [data])


def test_threads_read_and_write_at_once(tmp_path):
    io.write_matches(tmp_path / "src.matches", pairs_dict(True))
    errors = []

    def work(k):
        try:
            got = io.read_matches(tmp_path / "src.matches")
            io.write_matches(tmp_path / f"t{k}.matches", got)
            assert io.verify_matches(tmp_path / f"t{k}.matches")[0]
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


# ---- MatchesFile ----

def test_matches_file_on_a_pairwise_file(tmp_path):
    io.write_matches(tmp_path / "p.matches", pairs_dict())
    f = io.MatchesFile(tmp_path / "p.matches")
    assert f.image_names == ["a", "b", "c"]
    np.testing.assert_array_equal(f.feature_counts, [10, 20, 30])
    assert f.metadata == io.read_matches_metadata(tmp_path / "p.matches")
    assert f.content_xxh128 == io.read_matches(tmp_path / "p.matches")["content_hash"]["content_xxh128"]
    assert f.has_clusters is False and f.has_cluster_patches is False and f.image_count == 3
    assert (f.image_width, f.image_height) == (640, 480)
    for name in ["cluster_starts", "cluster_count", "member_count", "member_images", "matcher_options"]:
        with pytest.raises(ValueError, match="^no clusters/ section \u2014 this file stores the pairwise backbone$"):
            getattr(f, name)
    assert f.member_positions() is None and f.member_affine_shapes() is None
    with pytest.raises(ValueError, match="^no clusters/ section"):
        f.cluster_worst_consistency()
    with pytest.raises(ValueError, match="^Invalid format: select_clusters requires the cluster backbone; "
                                         "this file stores image_pairs$"):
        f.select_clusters(min_span=1)
    with pytest.raises(AttributeError):
        f.image_names = []
    with pytest.raises(OSError, match="^Failed to open file"):
        io.MatchesFile(tmp_path / "none.matches")


def test_matches_file_on_a_cluster_file(tmp_path):
    io.write_matches(tmp_path / "c.matches", clusters_dict(False))
    f = io.MatchesFile(str(tmp_path / "c.matches"))
    assert f.cluster_count == 2 and f.member_count == 6
    np.testing.assert_array_equal(f.cluster_starts, [0, 3, 6])
    assert f.member_positions().dtype == np.float32 and f.member_affine_shapes().shape == (6, 2, 2)
    a = f.member_images
    a[0] = 99
    assert f.member_images[0] == 0  # every access is a fresh copy
    for name in ["member_status", "refine_radius", "reference_members", "refine_options"]:
        with pytest.raises(ValueError, match="^no cluster_patches/ section in this file$"):
            getattr(f, name)
    with pytest.raises(ValueError, match="^no cluster_patches/ section in this file$"):
        f.cluster_worst_consistency()
    # No status filter without patches, but the given statuses are still checked.
    assert f.select_clusters(accepted_statuses=["rejected_shift"]).member_count == 6
    with pytest.raises(ValueError, match="Unknown ClusterMemberStatus"):
        f.select_clusters(accepted_statuses=["Kept"])


@pytest.mark.parametrize("options, radius", [({"patch_size": 12}, 6.0), ({"radius": 6}, 6.0),
                                             ({"patch_size": "12", "radius": 5.5}, 5.5), ({}, None),
                                             ({"radius": "x"}, None)])
def test_refine_radius(tmp_path, options, radius):
    data = clusters_dict()
    data["refine_options"] = options
    io.write_matches(tmp_path / "r.matches", data)
    assert io.MatchesFile(tmp_path / "r.matches").refine_radius == radius


def test_worst_consistency_and_mixed_resolution(tmp_path):
    data = clusters_dict()
    data["member_consistency_residual"] = np.array([np.nan, np.nan, np.nan, 1.5, np.inf, 0.25], dtype=np.float32)
    data["image_dims"] = np.array([[1920, 1080], [640, 480], [640, 480]], dtype=np.uint32)
    io.write_matches(tmp_path / "w.matches", data)
    f = io.MatchesFile(tmp_path / "w.matches")
    worst = f.cluster_worst_consistency()
    assert worst.dtype == np.float64
    assert worst.tolist() == [np.inf, 1.5]
    for name in ["image_width", "image_height"]:
        with pytest.raises(ValueError, match="^this file states no single image resolution: b is 640x480, "
                                             "not the 1920x1080 of the first image$"):
            getattr(f, name)


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"min_span": 1}, ValueError,
     "Invalid format: min_span must be >= 2 (every written cluster needs >= 2 members), got 1"),
    ({"min_span": -1}, OverflowError, None),
    ({"min_span": "2"}, TypeError, None),
    ({"accepted_statuses": [7]}, ValueError, "invalid ClusterMemberStatus discriminant 7 (valid: 0..=6)"),
    ({"accepted_statuses": [-1]}, TypeError,
     "accepted_statuses items must be status ints (0..=6) or names (e.g. 'kept')"),
    ({"accepted_statuses": [1.0]}, TypeError,
     "accepted_statuses items must be status ints (0..=6) or names (e.g. 'kept')"),
    ({"accepted_statuses": [256]}, TypeError, None),
    ({"accepted_statuses": ["Kept"]}, ValueError, 'Invalid format: Unknown ClusterMemberStatus: "Kept"'),
    ({"accepted_statuses": "kept"}, TypeError, "argument 'accepted_statuses': Can't extract `str` to `Vec`"),
    ({"restrict_images": "a"}, TypeError, "argument 'restrict_images': Can't extract `str` to `Vec`"),
    ({"restrict_images": ["a", "z"]}, ValueError,
     'Invalid format: restrict_images name "z" is not in the source image table'),
    ({"restrict_cluster_ids": "1"}, TypeError, "Can't extract `str` to `Vec`"),
    ({"restrict_cluster_ids": [2]}, ValueError,
     "Invalid format: restrict_cluster_ids id 2 is outside the source's cluster range (0..2)"),
    ({"restrict_cluster_ids": [-1]}, OverflowError, None),
])
def test_select_clusters_refusals(tmp_path, kwargs, exc, message):
    io.write_matches(tmp_path / "c.matches", clusters_dict())
    f = io.MatchesFile(tmp_path / "c.matches")
    with pytest.raises(exc) as info:
        f.select_clusters(**kwargs)
    if message is not None:
        assert str(info.value) == message


def test_select_clusters_results_provenance_and_save(tmp_path):
    io.write_matches(tmp_path / "c.matches", clusters_dict())
    f = io.MatchesFile(tmp_path / "c.matches")
    default = f.select_clusters()
    # Cluster 1 keeps only its reference (image 2) and drops below two images.
    assert default.cluster_count == 1 and default.member_count == 3
    np.testing.assert_array_equal(default.reference_members, [0])
    sel = default.metadata["matching_options"]["cluster_selection"]
    assert list(sel) == ["accepted_statuses", "min_span", "restrict_images", "source_content_xxh128"]
    assert sel == {"accepted_statuses": ["reference", "kept"], "min_span": 2, "restrict_images": None,
                   "source_content_xxh128": f.content_xxh128}
    assert default.content_xxh128 == ""
    by_code = f.select_clusters(2, None, np.array([1, 1, 0], dtype=np.uint32), [0, "kept", 3, 3])
    assert by_code.metadata["matching_options"]["cluster_selection"]["restrict_cluster_ids"] == [0, 1]
    assert by_code.metadata["matching_options"]["cluster_selection"]["accepted_statuses"] == [
        "reference", "kept", "rejected_shift", "rejected_shift"]
    assert by_code.cluster_count == 1
    np.testing.assert_array_equal(by_code.member_images, [0, 1, 2])
    only = f.select_clusters(restrict_images=["a", "c"], accepted_statuses=[])
    assert only.image_names == ["a", "c"] and only.cluster_count == 0 and only.image_count == 2
    nested = default.select_clusters(restrict_images=["a", "b", "c"])
    nsel = nested.metadata["matching_options"]["cluster_selection"]
    assert nsel["source_content_xxh128"] == "" and nsel["source_selection"] == sel
    default.save(tmp_path / "sel" / "s.matches", zstd_level=1)
    assert default.content_xxh128 == ""
    saved = io.MatchesFile(tmp_path / "sel" / "s.matches")
    assert len(saved.content_xxh128) == 32
    assert io.verify_matches(tmp_path / "sel" / "s.matches") == (True, [])


# ---- cluster arguments ----

class SubFile(io.MatchesFile):
    pass


def test_cluster_arguments(tmp_path):
    io.write_matches(tmp_path / "c.matches", clusters_dict())
    sub = SubFile(tmp_path / "c.matches")
    assert io._csr_probe(sub) == ("file", 3, None)
    with pytest.raises(ValueError, match="^a MatchesFile carries its own member arrays$"):
        io._csr_probe(sub, True)
    bad_first = "the first argument must be a MatchesFile or a (n_clusters + 1,) uint32 cluster_starts array"
    for first in ([0, 2], np.array([0, 2], dtype=np.int64), np.zeros((3, 1), dtype=np.uint32), None):
        with pytest.raises(TypeError) as info:
            io._csr_probe(first)
        assert str(info.value) == bad_first
    assert io._csr_probe(np.array([], dtype=np.uint32), member_count=0)[1] == []
    cases = [([], 5, "cluster_starts must close at the member count (5), not 0"),
             ([0, 2, 2, 5], 5, None), ([0, 3, 2], None, "cluster_starts must be nondecreasing"),
             ([0, 2, 5], 6, "cluster_starts must close at the member count (6), not 5"), ([1, 3], 3, None)]
    for starts, count, message in cases:
        arr = np.array(starts, dtype=np.uint32)
        if message is None:
            assert io._csr_probe(arr, member_count=count)[1] == starts
        else:
            with pytest.raises(ValueError) as info:
                io._csr_probe(arr, member_count=count)
            assert str(info.value) == message
    assert io._csr_probe(np.array([5, 3, 1], dtype=np.uint32)[::-1])[1] == [1, 3, 5]
    floats = io._csr_probe(np.array([0], dtype=np.uint32), floats=np.array([[0.1, 1e39, -1e39, np.nan]]))[2]
    assert floats.dtype == np.float32 and floats[0, 0] == np.float32(0.1)
    assert np.isposinf(floats[0, 1]) and np.isneginf(floats[0, 2]) and np.isnan(floats[0, 3])
    shapes = io._csr_probe(np.array([0], dtype=np.uint32), floats=np.ones((2, 2, 2), np.float32)[:, ::-1], rank=3)[2]
    assert shapes.shape == (2, 2, 2) and shapes.flags.c_contiguous
    for floats, rank in ((np.ones((2, 2), np.float16), 2), (np.ones((2, 2), np.float32), 3), ([[1.0]], 2)):
        with pytest.raises(TypeError, match="^floats must be a float32 or float64 array"):
            io._csr_probe(np.array([0], dtype=np.uint32), floats=floats, rank=rank)


def test_matches_file_on_an_old_file_without_dimensions(tmp_path):
    src = tmp_path / "s.matches"
    io.write_matches(src, pairs_dict())

    def to_v3(p):
        md = json.loads(p["metadata.json.zst"])
        md["version"] = 3
        p["metadata.json.zst"] = json.dumps(md, separators=(",", ":")).encode()
        del p["images/image_dims.3.2.uint32.zst"]

    old = rewritten(tmp_path, src, to_v3)
    f = io.MatchesFile(old)
    assert f.image_dims is None and f.metadata["version"] == 6
    with pytest.raises(ValueError, match="^this file states no single image resolution: "
                                         "this .matches file stores no image dimensions$"):
        f.image_width
    # The verifier recomputes the digests the edit left stale, and finds the layout sound.
    ok, problems = io.verify_matches(old)
    assert not ok and problems[0].startswith("Metadata hash mismatch: computed ")

"""Crafted files that once crashed a reader, claimed gigabytes or read back wrong: each reader and
verifier of their kind runs on each of them in a child process with CPU-time and address-space limits,
so a crash or a runaway allocation fails the case instead of the run."""

import json
import os
import subprocess
import sys

import pytest

HOSTILE = os.path.join(os.path.dirname(__file__), "..", "fixtures", "hostile")
EXTRA_MEMORY_LIMIT = 64 << 20

READERS = {
    "sift": ["read_sift", "read_sift_metadata", "read_sift_partial", "verify_sift"],
    "camrig": ["read_camrig", "read_camrig_metadata", "verify_camrig"],
    "zuvo": ["read_zuvo", "read_zuvo_metadata", "read_zuvo_content_hash", "verify_zuvo"],
    "kdf": ["verify_kdf", "read_kdf", "LazyKdForest", "verify_sift_sources", "kdf_file_summary",
            "background_floor_clusters_kdf"],
    "matches": ["read_matches", "read_matches_metadata", "verify_matches", "MatchesFile"],
}

CHILD = r"""
import json, resource, sys
import numpy as np
import orvane._orvane as o

SPECIAL = {
    "read_sift_partial": lambda p: o.io.read_sift_partial(p, 5),
    "background_floor_clusters_kdf": lambda p: o.matching.background_floor_clusters_kdf(
        p, np.array([0, 40], dtype=np.uint32)),
}

def reader(name):
    if name in SPECIAL:
        return SPECIAL[name]
    for area in (o.io, o.spatial):
        if hasattr(area, name):
            return getattr(area, name)
    raise AttributeError(name)

def vm_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    return 0

path, names = sys.argv[1], sys.argv[2:]
used = resource.getrusage(resource.RUSAGE_SELF)
cpu = int(used.ru_utime + used.ru_stime) + 1
resource.setrlimit(resource.RLIMIT_CPU, (cpu + 2 * len(names), cpu + 2 * len(names) + 1))
room = vm_bytes() + (512 << 20)
resource.setrlimit(resource.RLIMIT_AS, (room, room))
report = {}
for name in names:
    fn = reader(name)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        r = fn(path)
        out = ["ok", list(r) if isinstance(r, tuple) else None]
    except Exception as e:
        out = [type(e).__name__, str(e)]
    grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
    report[name] = {"result": out, "grown": grown}
print(json.dumps(report))
"""



def size_header(file, entry):
    path = os.path.join(HOSTILE, file)
    return f"I/O error: entry size does not match its header in entry {entry} of {path}: the file is damaged or cut short"


CAMRIG_SIZE = size_header("inflate_declared_max.camrig", "cameras/metadata.json.zst")
SIFT_SIZE = size_header("inflate_declared_max.sift", "thumbnail_y_x_rgb.128.128.3.uint8.zst")
ZUVO_SIZE = size_header("inflate_declared_max.zuvo", "images/names.json.zst")
JSON_BOMB = "Invalid format: zstd decompression failed for metadata.json.zst: payload exceeds 67108864 bytes"
IMAGES_BOMB = ("Invalid format: zstd decompression failed for images/metadata.json.zst: "
               "payload exceeds 67108864 bytes")
SHORT_POSITIONS = "Shape mismatch: features/positions_xy.6.2.float32.zst: expected 48 bytes (12 elements), got 0 bytes"
BITMAP_SHAPE = ("points3d/patch_bitmaps_y_x_rgba.12.4294967296.4294967296.4.uint8.zst: "
                "shape [12, 4294967296, 4294967296, 4] is too large to address")


KDF_ENTRY_SET = ('invalid KDF format: archive entry set mismatch (missing=Some("origins/40/image_indexes.1.uint32.zst"), '
                 'unexpected=None)')
KDF_BOMB = "resource limit exceeded: zstd decode failed for metadata.json.zst: payload exceeds 67108864 bytes"
KDF_SUMMARY_BOMB = "resource limit exceeded: metadata.json.zst is over the 67108864-byte limit"
KDF_DEFLATED = "invalid KDF format: ZIP entry is not STORE: metadata.json.zst"
MATCHES_SHAPE_BOMB = ("Invalid format: zstd decompression failed for image_pairs/padding.1073741824.2.uint32.zst: "
                      "payload exceeds 67108864 bytes")
MATCHES_UNDECODABLE = "Invalid format: zstd decompression failed for notes.json.zst: Unknown frame descriptor"
INLIER_NOT_A_MATCH = "inlier (4, 5) at index 1 for pair 1 is not in candidate matches"
KDF_OPENERS = ["verify_kdf", "read_kdf", "LazyKdForest", "verify_sift_sources", "background_floor_clusters_kdf"]
MATCHES_WHOLE = ["read_matches", "verify_matches", "MatchesFile"]


def corrupt(entry):
    return f"Invalid format: zstd decompression failed for {entry}: Data corruption detected"


# What each reader gives; a reader not named reads the file (its entries are intact).
EXPECTED = {
    "declared_size_alloc.camrig": {
        "read_camrig": ["ValueError", corrupt("sensors/camera_indexes.1000000000.uint32.zst")],
        "verify_camrig": ["OSError", corrupt("sensors/camera_indexes.1000000000.uint32.zst")],
    },
    "declared_size_alloc.zuvo": {
        "read_zuvo": ["OSError", corrupt("tracks/image_indexes.1000000000.uint32.zst")],
        "verify_zuvo": ["OSError", corrupt("tracks/feature_indexes.1000000000.uint32.zst")],
    },
    "declared_size_alloc_17g.zuvo": {
        "read_zuvo": ["OSError", "Shape mismatch: image names count 3 != image_count 4294967295"],
        "verify_zuvo": ["OSError", corrupt("images/camera_indexes.4294967295.uint32.zst")],
    },
    "inflate_declared_max.camrig": {
        "read_camrig": ["OSError", CAMRIG_SIZE],
        "verify_camrig": ["OSError", CAMRIG_SIZE],
    },
    "inflate_declared_max.sift": {
        "read_sift": ["OSError", SIFT_SIZE],
        "read_sift_partial": ["OSError", SIFT_SIZE],
        "verify_sift": ["OSError", SIFT_SIZE],
    },
    "inflate_declared_max.zuvo": {
        "read_zuvo": ["OSError", ZUVO_SIZE],
        "verify_zuvo": ["OSError", ZUVO_SIZE],
    },
    "json_amplification.zuvo": {
        "read_zuvo": ["OSError", IMAGES_BOMB],
        "verify_zuvo": ["OSError", IMAGES_BOMB],
    },
    "json_bomb_deflated.camrig": {
        "read_camrig": ["ValueError", JSON_BOMB],
        "read_camrig_metadata": ["OSError", JSON_BOMB],
        "verify_camrig": ["OSError", JSON_BOMB],
    },
    # a campaign's input that outgrew 256 MiB under the sanitizers before the decode followed the data
    "fuzz_json_bomb_mutant.camrig": {
        "read_camrig": ["ValueError", JSON_BOMB],
        "read_camrig_metadata": ["OSError", JSON_BOMB],
        "verify_camrig": ["OSError", JSON_BOMB],
    },
    # a campaign's input that took more than 1 s under the sanitizers through four readers
    "fuzz_json_bomb_slow.camrig": {
        "read_camrig": ["ValueError", JSON_BOMB],
        "read_camrig_metadata": ["OSError", JSON_BOMB],
        "verify_camrig": ["OSError", JSON_BOMB],
    },
    "json_rle_bomb.camrig": {
        "read_camrig": ["ValueError", JSON_BOMB],
        "read_camrig_metadata": ["OSError", JSON_BOMB],
        "verify_camrig": ["OSError", JSON_BOMB],
    },
    # the origin blocks of 2^31 declared features were all named before the archive was looked at
    "kdf_declared_2g_features.kdf": {name: ["OSError", KDF_ENTRY_SET] for name in KDF_OPENERS},
    "kdf_metadata_zstd_bomb.kdf": {**{name: ["MemoryError", KDF_BOMB] for name in KDF_OPENERS},
                                   "kdf_file_summary": ["MemoryError", KDF_SUMMARY_BOMB]},
    "kdf_metadata_deflate_bomb.kdf": {**{name: ["OSError", KDF_DEFLATED] for name in KDF_OPENERS},
                                      "kdf_file_summary": ["MemoryError", KDF_SUMMARY_BOMB]},
    # an entry outside the layout whose name declares 8 GiB
    "matches_extra_entry_huge_shape.matches": {name: ["OSError", MATCHES_SHAPE_BOMB] for name in MATCHES_WHOLE},
    "matches_extra_entry_undecodable.matches": {name: ["OSError", MATCHES_UNDECODABLE] for name in MATCHES_WHOLE},
    "matches_inlier_not_a_match.matches": {"verify_matches": ["ok", [False, [INLIER_NOT_A_MATCH]]]},
    "partial_short_arrays.sift": {
        "read_sift": ["OSError", SHORT_POSITIONS],
        "read_sift_partial": ["OSError", SHORT_POSITIONS],
        "verify_sift": ["ok", [False, [
            SHORT_POSITIONS,
            "Shape mismatch: features/affine_shapes.6.2.2.float32.zst: expected 96 bytes (24 elements), got 0 bytes",
            "Shape mismatch: features/descriptors.6.128.uint8.zst: expected 768 bytes (768 elements), got 0 bytes",
        ]]],
    },
    "verify_passes_camera_read_refuses.zuvo": {
        "read_zuvo": ["ValueError", "missing parameter 'focal_length_x' for camera model 'PINHOLE'"],
        "verify_zuvo": ["ok", [False, [
            "cameras/metadata.json.zst camera 0: missing parameter 'focal_length_x' for camera model 'PINHOLE'"]]],
    },
    "verify_unbounded_bitmap.zuvo": {
        "read_zuvo": ["OSError", "Shape mismatch: " + BITMAP_SHAPE],
        "verify_zuvo": None,  # the problem list, checked below
    },
    "verify_unbounded_histogram.zuvo": {
        "read_zuvo": ["OSError", "Invalid format: images/metadata.json.zst image_count doesn't match top-level metadata"],
        "verify_zuvo": ["OSError", "ZIP error: specified file not found in archive"],
    },
}

FILES = sorted(EXPECTED)


def run_child(path, readers):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    # Each pool thread's malloc arena reserves 64 MiB of address space; on a many-core host those
    # reservations alone would pass the child's limit, which is meant for what a reader allocates.
    env["MALLOC_ARENA_MAX"] = "2"
    proc = subprocess.run([sys.executable, "-c", CHILD, path, *readers], capture_output=True, text=True,
                          timeout=120, env=env)
    assert proc.returncode == 0, f"child ended with {proc.returncode}: {proc.stderr[-2000:]}"
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_every_hostile_file_has_cases():
    on_disk = {f for f in os.listdir(HOSTILE) if f.rsplit(".", 1)[-1] in READERS}
    assert on_disk == set(EXPECTED)


# One child per file runs every reader and verifier of its kind in turn.
@pytest.mark.parametrize("file", FILES)
def test_hostile_file_gives_the_format_error_in_bounded_memory(file):
    readers = READERS[file.rsplit(".", 1)[1]]
    report = run_child(os.path.join(HOSTILE, file), readers)
    for reader in readers:
        out = report[reader]
        assert out["grown"] < EXTRA_MEMORY_LIMIT, (reader, out)
        expected = EXPECTED[file].get(reader, ["ok", None])
        if expected is None:
            status, (valid, problems) = out["result"]
            assert status == "ok" and valid is False
            assert problems[0] == BITMAP_SHAPE
            assert all("hash mismatch" in p for p in problems[1:])
        elif expected == ["ok", None] and reader.startswith("verify"):
            assert out["result"][0] == "ok", (reader, out)
        else:
            assert out["result"] == expected, reader


# What the verifier reports of this file is what the writer refuses of the record read from it.
def test_verifier_reports_what_the_writer_refuses(tmp_path):
    import orvane._orvane as o

    data = o.io.read_matches(os.path.join(HOSTILE, "matches_inlier_not_a_match.matches"))
    with pytest.raises(OSError) as info:
        o.io.write_matches(tmp_path / "again.matches", data)
    assert str(info.value) == "Invalid format: " + INLIER_NOT_A_MATCH
    assert not os.listdir(tmp_path)

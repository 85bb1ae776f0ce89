"""`.kdf` files written by the C++ writer, checked with independent tools (zipfile, zstandard, xxhash)."""

import json
import os
import struct
import subprocess
import zipfile

import pytest

zstandard = pytest.importorskip("zstandard")
xxhash = pytest.importorskip("xxhash")

TOOLS_DIR = os.environ.get("ORVANE_TOOLS_DIR")
pytestmark = pytest.mark.skipif(
    not TOOLS_DIR, reason="ORVANE_TOOLS_DIR is not set (scripts/test points it at build/tests/tools)"
)

N, D, R = 1000, 128, 16


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    tool = os.path.join(TOOLS_DIR, "write_sample_kdf")
    if not os.path.isfile(tool):
        pytest.skip(f"{tool} is not built")
    out = tmp_path_factory.mktemp("kdf")
    subprocess.run([tool, str(out)], check=True)
    return out


def load(path):
    with zipfile.ZipFile(path) as zf:
        infos = zf.infolist()
        stored = {info.filename: zf.read(info) for info in infos}
    return infos, stored


def unzstd(data):
    return zstandard.ZstdDecompressor().decompress(data)


def h128(data):
    return xxhash.xxh3_128_intdigest(data)


def section(digests):
    return h128(b"".join(d.to_bytes(16, "big") for d in digests))


def frames_digest(stored, frames_name, offsets_name, rows, row_bytes):
    """Decodes every block by its offset; checks its size and gives the section digest and the blocks."""
    data = stored[frames_name]
    offsets = struct.unpack(f"<{len(unzstd(stored[offsets_name])) // 8}Q", unzstd(stored[offsets_name]))
    assert offsets[0] == 0 and offsets[-1] == len(data)
    assert list(offsets) == sorted(offsets)
    blocks = []
    for b in range(len(offsets) - 1):
        block = zstandard.ZstdDecompressor().decompress(data[offsets[b] : offsets[b + 1]])
        expected_rows = min(R, rows - b * R)
        assert len(block) == expected_rows * row_bytes
        blocks.append(block)
    return section([h128(b) for b in blocks]), blocks


def check_zip_options(path, infos):
    for info in infos:
        assert info.compress_type == zipfile.ZIP_STORED, info.filename
        assert info.date_time == (1980, 1, 1, 0, 0, 0), info.filename
        assert info.external_attr == 0x81A40000, info.filename
        assert info.flag_bits & 0x1 == 0, info.filename
        # The ZIP64 extended-information field (id 0x0001) is on the two `.frames` entries only.
        has_zip64 = info.extra[:2] == b"\x01\x00"
        assert has_zip64 == info.filename.endswith(".frames"), info.filename
    raw = open(path, "rb").read()
    for info in infos:
        header = raw[info.header_offset : info.header_offset + 30]
        assert header[:4] == b"PK\x03\x04"
        name_len, extra_len = struct.unpack("<HH", header[26:30])
        extra = raw[info.header_offset + 30 + name_len : info.header_offset + 30 + name_len + extra_len]
        assert (extra[:2] == b"\x01\x00") == info.filename.endswith(".frames"), info.filename


def test_corpus_entries_blocks_and_digests(samples):
    path = samples / "corpus.kdf"
    infos, stored = load(path)
    names = [i.filename for i in infos]
    assert names[:4] == [
        "metadata.json.zst",
        f"features/storage_rows.{N}.uint32.zst",
        f"features/corpus.{N}.{D}.uint8.frames",
        "features/block_offsets.64.uint64.zst",
    ]
    assert names[-1] == "content_hash.json.zst"
    assert all(n.startswith("trees/") for n in names[4:-1])
    check_zip_options(path, infos)

    meta_text = unzstd(stored["metadata.json.zst"])
    meta = json.loads(meta_text)
    assert list(meta) == [
        "format", "version", "scalar_type", "metric", "feature_count", "dimension", "node_kinds",
        "target_chunk_bytes", "trees", "feature_source", "descriptor_block_rows",
    ]
    assert meta["feature_count"] == N and meta["dimension"] == D and meta["descriptor_block_rows"] == R
    assert meta["feature_source"] == "none" and meta["version"] == 3
    assert json.dumps(meta, separators=(",", ":")).encode() == meta_text

    rows_payload = unzstd(stored[f"features/storage_rows.{N}.uint32.zst"])
    storage_rows = struct.unpack(f"<{N}I", rows_payload)
    assert sorted(storage_rows) == list(range(N))
    descriptors, blocks = frames_digest(
        stored, f"features/corpus.{N}.{D}.uint8.frames", "features/block_offsets.64.uint64.zst", N, D
    )
    assert len(blocks) == 63 and len(blocks[-1]) == (N - 62 * R) * D
    corpus = b"".join(blocks)
    vectors = open(samples / "corpus.vectors.bin", "rb").read()
    for f in range(N):
        r = storage_rows[f]
        assert corpus[r * D : (r + 1) * D] == vectors[f * D : (f + 1) * D]

    chunk_digests = []
    nodes_total = 0
    for t, tree in enumerate(meta["trees"]):
        assert tree["root"] == [0, 0]
        for c, chunk in enumerate(tree["chunks"]):
            name = f"trees/{t}/chunks/{c}/chunk.{chunk['node_count']}.{chunk['feature_count']}.uint8.zst"
            payload = unzstd(stored[name])
            assert len(payload) == chunk["decoded_bytes"] == 41 * chunk["node_count"] + 4 * chunk["feature_count"]
            chunk_digests.append(h128(payload))
            nodes_total += chunk["node_count"]
    assert len(chunk_digests) == len(names) - 5

    hashes = json.loads(unzstd(stored["content_hash.json.zst"]))
    assert list(hashes) == [
        "metadata_xxh128", "storage_rows_xxh128", "descriptors_xxh128", "trees_xxh128", "content_xxh128",
    ]
    digests = [h128(meta_text), h128(rows_payload), descriptors, section(chunk_digests)]
    assert [hashes[k] for k in list(hashes)[:4]] == [f"{d:032x}" for d in digests]
    assert hashes["content_xxh128"] == f"{section(digests):032x}"


def test_small_file_with_sources(samples):
    path = samples / "small.kdf"
    infos, stored = load(path)
    names = [i.filename for i in infos]
    assert names == [
        "metadata.json.zst",
        "images/feature_tool_hashes.2.uint128.zst",
        "images/metadata.json.zst",
        "images/names.json.zst",
        "images/sift_content_hashes.2.uint128.zst",
        "origins/0/image_indexes.3.uint32.zst",
        "origins/0/image_feature_indexes.3.uint32.zst",
        "features/storage_rows.3.uint32.zst",
        "features/corpus.3.128.uint8.frames",
        "features/block_offsets.2.uint64.zst",
        "features/geometry.3.3.2.float32.frames",
        "features/geometry_block_offsets.2.uint64.zst",
        "trees/0/chunks/0/chunk.3.3.uint8.zst",
        "content_hash.json.zst",
    ]
    check_zip_options(path, infos)
    p = {n: unzstd(stored[n]) for n in names if n.endswith(".zst")}
    meta = json.loads(p["metadata.json.zst"])
    assert meta["feature_source"] == "sift_files" and meta["origin_block_rows"] == 131072
    assert list(meta)[-3:] == ["origin_block_rows", "workspace", "provenance"]
    assert list(meta["provenance"]) == ["builder", "zeta"]  # free-form objects in key order
    assert meta["workspace"]["contents"]["feature_prefix_dir"] == "features"
    assert json.loads(p["images/metadata.json.zst"]) == {"image_count": 2}
    assert json.loads(p["images/names.json.zst"]) == ["cam0/img_0.jpg", "cam1/img_1.jpg"]
    tool_hashes = p["images/feature_tool_hashes.2.uint128.zst"]
    assert tool_hashes[:16] == ((1 << 64) | 0x1111).to_bytes(16, "big")

    # Storage order is tree 0's leaf order [2, 0, 1]: the map is its inverse.
    assert struct.unpack("<3I", p["features/storage_rows.3.uint32.zst"]) == (1, 2, 0)
    assert struct.unpack("<3I", p["origins/0/image_indexes.3.uint32.zst"]) == (0, 1, 0)
    assert struct.unpack("<3I", p["origins/0/image_feature_indexes.3.uint32.zst"]) == (0, 0, 1)

    # The 3-node chunk: ten u32 columns, the split values, the feature IDs.
    chunk = p["trees/0/chunks/0/chunk.3.3.uint8.zst"]
    assert len(chunk) == 41 * 3 + 4 * 3
    columns = [struct.unpack("<3I", chunk[12 * k : 12 * k + 12]) for k in range(10)]
    assert columns == [
        (0, 1, 1),  # kind
        (0, 1, 2),  # logical ID
        (0, 0, 0),  # split dim
        (0, 0, 0), (1, 0, 0), (1, 0, 0),  # left chunk, node, ID
        (0, 0, 0), (2, 0, 0), (2, 0, 0),  # right chunk, node, ID
        (0, 0, 1),  # leaf start
    ]
    assert chunk[120:123] == bytes([5, 0, 0])
    assert struct.unpack("<3I", chunk[123:]) == (2, 0, 1)

    _, stored_blocks = frames_digest(stored, "features/corpus.3.128.uint8.frames", "features/block_offsets.2.uint64.zst", 3, 128)
    assert stored_blocks[0][0] == 5 and stored_blocks[0][128] == 50 and stored_blocks[0][256] == 60
    geometry, geometry_blocks = frames_digest(
        stored, "features/geometry.3.3.2.float32.frames", "features/geometry_block_offsets.2.uint64.zst", 3, 24
    )
    records = struct.unpack("<18f", geometry_blocks[0])
    assert records[0:6] == (3.0, 2.25, 1.0, 1.0, -0.5, 2.0)  # feature 2 is stored first

    hashes = json.loads(unzstd(stored["content_hash.json.zst"]))
    images = h128(
        p["images/feature_tool_hashes.2.uint128.zst"]
        + p["images/metadata.json.zst"]
        + p["images/names.json.zst"]
        + p["images/sift_content_hashes.2.uint128.zst"]
    )
    origins = section([h128(p["origins/0/image_indexes.3.uint32.zst"] + p["origins/0/image_feature_indexes.3.uint32.zst"])])
    descriptors, _ = frames_digest(stored, "features/corpus.3.128.uint8.frames", "features/block_offsets.2.uint64.zst", 3, 128)
    digests = {
        "metadata_xxh128": h128(p["metadata.json.zst"]),
        "images_xxh128": images,
        "origins_xxh128": origins,
        "storage_rows_xxh128": h128(p["features/storage_rows.3.uint32.zst"]),
        "descriptors_xxh128": descriptors,
        "geometry_xxh128": geometry,
        "trees_xxh128": section([h128(chunk)]),
    }
    assert list(hashes) == list(digests) + ["content_xxh128"]
    assert {k: hashes[k] for k in digests} == {k: f"{v:032x}" for k, v in digests.items()}
    assert hashes["content_xxh128"] == f"{section(list(digests.values())):032x}"


def test_frames_carry_a_content_checksum(samples):
    _, stored = load(samples / "small.kdf")
    frame = stored["trees/0/chunks/0/chunk.3.3.uint8.zst"]
    descriptor = stored["features/corpus.3.128.uint8.frames"]
    for data in (frame, descriptor):
        params = zstandard.get_frame_parameters(data)
        assert params.has_checksum

"""A `.sift` file written by the C++ writer, checked with independent tools (zipfile, zstandard, xxhash)."""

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

N = 5
ENTRIES = [
    "feature_tool_metadata.json.zst",
    "metadata.json.zst",
    f"features/positions_xy.{N}.2.float32.zst",
    f"features/affine_shapes.{N}.2.2.float32.zst",
    f"features/descriptors.{N}.128.uint8.zst",
    "thumbnail_y_x_rgb.128.128.3.uint8.zst",
    "content_hash.json.zst",
]


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    tool = os.path.join(TOOLS_DIR, "write_sample_sift")
    if not os.path.isfile(tool):
        pytest.skip(f"{tool} is not built")
    path = tmp_path_factory.mktemp("sift") / "sample.sift"
    subprocess.run([tool, str(path)], check=True)
    with zipfile.ZipFile(path) as zf:
        infos = zf.infolist()
        stored = {info.filename: zf.read(info) for info in infos}
    payloads = {name: zstandard.ZstdDecompressor().decompress(data) for name, data in stored.items()}
    return path, infos, stored, payloads


def compact(text):
    return json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)


def test_entries_in_order_with_fixed_zip_options(sample):
    path, infos, _, _ = sample
    assert [i.filename for i in infos] == ENTRIES
    for info in infos:
        assert info.compress_type == zipfile.ZIP_STORED, info.filename
        assert info.compress_size == info.file_size, info.filename
        assert info.date_time == (1980, 1, 1, 0, 0, 0), info.filename
        assert info.external_attr == 0x81A40000, info.filename
        assert info.create_system == 3, info.filename
        assert info.flag_bits & 0x1 == 0, info.filename
        assert info.extra == b"" and info.comment == b"", info.filename
    with zipfile.ZipFile(path) as zf:
        assert zf.comment == b""
        assert zf.testzip() is None


def test_every_entry_is_one_frame_with_content_size_and_no_checksum(sample):
    _, _, stored, payloads = sample
    for name, data in stored.items():
        assert data[:4] == b"\x28\xb5\x2f\xfd", name
        params = zstandard.get_frame_parameters(data)
        assert params.content_size == len(payloads[name]), name
        assert not params.has_checksum, name
        assert params.dict_id == 0, name
        # Exactly one frame: a decoder that stops after the first frame has nothing left over.
        obj = zstandard.ZstdDecompressor().decompressobj()
        assert obj.decompress(data) == payloads[name], name
        assert obj.eof and obj.unused_data == b"", name


def test_json_entries_are_compact_with_declared_key_order(sample):
    _, _, _, payloads = sample
    ft_text = payloads["feature_tool_metadata.json.zst"].decode("utf-8")
    md_text = payloads["metadata.json.zst"].decode("utf-8")
    ch_text = payloads["content_hash.json.zst"].decode("utf-8")
    for text in (ft_text, md_text, ch_text):
        assert compact(text) == text

    ft = json.loads(ft_text)
    assert list(ft) == ["feature_tool", "feature_type", "feature_options"]
    options = ft["feature_options"]
    assert list(options) == sorted(options)
    assert options["name"] == 'tab\there "quoted" caf\u00e9'
    assert '"list":[1e+16,-0.0,null,true]' in ft_text

    md = json.loads(md_text)
    assert list(md) == [
        "version", "image_name", "image_file_xxh128", "image_file_size",
        "image_width", "image_height", "feature_count",
    ]
    assert md["version"] == 1
    assert md["feature_count"] == N
    assert md["image_file_size"] == 5000000000
    assert list(json.loads(ch_text)) == ["metadata_xxh128", "feature_tool_xxh128", "content_xxh128"]


def test_array_payloads_are_raw_little_endian_rows(sample):
    _, _, _, payloads = sample
    positions = payloads[ENTRIES[2]]
    shapes = payloads[ENTRIES[3]]
    descriptors = payloads[ENTRIES[4]]
    thumbnail = payloads[ENTRIES[5]]
    assert (len(positions), len(shapes), len(descriptors), len(thumbnail)) == (8 * N, 16 * N, 128 * N, 49152)
    xy = struct.unpack(f"<{2 * N}f", positions)
    assert xy[2:4] == (10.5, 21.25)
    m = struct.unpack(f"<{4 * N}f", shapes)
    assert m[4:8] == (2.0, 0.5, -0.5, 2.0)
    assert descriptors[128:131] == bytes([64, 65, 66])
    # Pixel (y=1, x=2) is R=4, G=2, B=3.
    offset = (1 * 128 + 2) * 3
    assert thumbnail[offset:offset + 3] == bytes([4, 2, 3])


def test_content_hash_recomputed_from_the_payloads(sample):
    _, _, _, payloads = sample
    ch = json.loads(payloads["content_hash.json.zst"])
    ft = payloads["feature_tool_metadata.json.zst"]
    md = payloads["metadata.json.zst"]
    assert ch["metadata_xxh128"] == xxhash.xxh3_128_hexdigest(md)
    assert ch["feature_tool_xxh128"] == xxhash.xxh3_128_hexdigest(ft)
    combined = b"".join(xxhash.xxh3_128_digest(payloads[name]) for name in ENTRIES[:6])
    assert ch["content_xxh128"] == xxhash.xxh3_128_hexdigest(combined)
    for value in ch.values():
        assert len(value) == 32 and value == value.lower()

"""orvane.io.image_dimensions and orvane.io.write_web_export."""

import json
import struct

import numpy as np
import pytest
from PIL import Image

from orvane import _orvane
import test_reconstruction as tr

io = _orvane.io
ZR = _orvane.reconstruction.ZuvoReconstruction


# ---- image_dimensions ----

def test_image_dimensions_of_library_and_own_formats(tmp_path):
    Image.new("RGB", (37, 21)).save(tmp_path / "a.png")
    Image.new("RGB", (13, 7)).save(tmp_path / "b.bmp")
    Image.new("P", (9, 5)).save(tmp_path / "c.GIF")
    Image.new("RGB", (11, 3)).save(tmp_path / "d.tiff")
    Image.new("RGB", (6, 4)).save(tmp_path / "e.ppm")
    # A landscape JPEG whose EXIF orientation turns it to portrait: the stored size comes back.
    exif = Image.Exif()
    exif[0x0112] = 6
    Image.new("RGB", (40, 30)).save(tmp_path / "f.jpg", exif=exif)
    (tmp_path / "g.qoi").write_bytes(b"qoif" + struct.pack(">II", 640, 480) + bytes([3, 0]) + bytes(8))
    (tmp_path / "h.ff").write_bytes(b"farbfeld" + struct.pack(">II", 5, 6) + bytes(5 * 6 * 8))
    # Far larger than its header: only the opening bytes are read.
    (tmp_path / "i.ff").write_bytes(b"farbfeld" + struct.pack(">II", 300, 200) + bytes(300 * 200 * 8))
    cases = {"a.png": (37, 21), "b.bmp": (13, 7), "c.GIF": (9, 5), "d.tiff": (11, 3), "e.ppm": (6, 4),
             "f.jpg": (40, 30), "g.qoi": (640, 480), "h.ff": (5, 6), "i.ff": (300, 200)}
    for name, size in cases.items():
        assert io.image_dimensions(tmp_path / name) == size, name
        assert io.image_dimensions(str(tmp_path / name)) == size, name


def test_image_dimensions_failures_raise_oserror(tmp_path):
    Image.new("RGB", (4, 4)).save(tmp_path / "a.png")
    (tmp_path / "a.txt").write_bytes((tmp_path / "a.png").read_bytes())
    (tmp_path / "bad.png").write_bytes(b"not a png at all, not at all")
    for name in ("a.txt", "missing.png", "bad.png"):
        with pytest.raises(OSError):
            io.image_dimensions(tmp_path / name)
    with pytest.raises(TypeError):
        io.image_dimensions(3)


# ---- write_web_export ----

def recon(tmp_path, images=tr.N_IMAGES, thumbnail_value=None):
    d = tr.recon_dict(thumbnails=thumbnail_value is not None)
    if images != tr.N_IMAGES:
        n = images
        d["metadata"]["image_count"] = n
        d["image_names"] = [f"img_{i}.jpg" for i in range(n)]
        d["feature_tool_hashes"] = [bytes([i % 256] * 16) for i in range(n)]
        d["sift_content_hashes"] = [bytes([i % 256] * 16) for i in range(n)]
        d["camera_indexes"] = np.zeros(n, np.uint32)
        q = np.zeros((n, 4))
        q[:, 0] = 1.0
        d["quaternions_wxyz"] = q
        d["translations_xyz"] = np.column_stack([-np.arange(n) * 0.2, np.zeros(n), np.zeros(n)])
    if thumbnail_value is not None:
        d["thumbnails_y_x_rgb"] = np.full((images, 128, 128, 3), thumbnail_value, np.uint8)
    ws = tmp_path / "ws"
    ws.mkdir(exist_ok=True)
    return ZR.from_data(str(ws), d)


def test_report_and_files(tmp_path):
    r = recon(tmp_path, images=10, thumbnail_value=77)
    out = tmp_path / "out" / "deep"
    report = io.write_web_export(r, out, jpeg_quality=100, source_name="s.zuvo")
    assert list(report) == ["files", "points", "points_at_infinity", "points_left_out", "patches", "patch_size",
                            "patch_bitmaps_rendered", "cameras", "thumbnails", "decoded_atlas_bytes", "warnings"]
    assert [name for name, _ in report["files"]] == ["scene.json", "thumbs-0.jpg"]
    for name, size in report["files"]:
        assert (out / name).stat().st_size == size
    assert report["points"] == tr.N_POINTS and report["points_left_out"] == 0 and report["cameras"] == 10
    assert report["thumbnails"] == {"file": 10, "sift": 0, "photographs": 0, "placeholders": 0}
    assert report["patches"] == 0 and report["patch_size"] == 0 and report["patch_bitmaps_rendered"] is False
    assert report["decoded_atlas_bytes"] == 520 * 390 * 4 and report["warnings"] == []
    page = Image.open(out / "thumbs-0.jpg")
    assert page.size == (520, 390) and page.format == "JPEG"
    assert "progressive" not in page.info
    assert [layer[1:3] for layer in page.layer] == [(1, 1)] * 3  # 4:4:4, no component subsampled
    pixels = np.asarray(page.convert("RGB")).astype(int)
    # The first tile's border ring, at quality 100, keeps the constant value.
    assert np.all(np.abs(pixels[0:130, 0] - 77) <= 2) and np.all(np.abs(pixels[0, 0:130] - 77) <= 2)
    assert np.all(pixels[260:, 260:] <= 2)  # the empty cells stay black
    text = (out / "scene.json").read_text()
    doc = json.loads(text)
    assert json.dumps(doc, sort_keys=True, separators=(",", ":")) == text
    assert doc["source"]["name"] == "s.zuvo" and doc["generator"] == "orvane-core 0.3.0"
    assert doc["atlases"]["thumbnails"]["pages"] == [{"file": "thumbs-0.jpg", "height": 390, "width": 520}]
    assert [c["thumb"] for c in doc["cameras"]][-2:] == [[0, 8], [0, 9]]


def test_options(tmp_path):
    r = recon(tmp_path)
    report = io.write_web_export(r, tmp_path / "a", thumbnails=False, max_points=2, generator="")
    assert report["points"] == 2 and report["points_left_out"] == tr.N_POINTS - 2
    assert [name for name, _ in report["files"]] == ["scene.json"]
    doc = json.loads((tmp_path / "a" / "scene.json").read_text())
    assert doc["generator"] == "" and "source_index" in doc["points"]["arrays"]
    assert doc["atlases"] == {"patches": None, "thumbnails": None}
    report = io.write_web_export(r, tmp_path / "b", start_image="img_1.jpg", patch_size=None, max_points=None)
    assert json.loads((tmp_path / "b" / "scene.json").read_text())["view"]["start_image"] == "img_1.jpg"


def test_refusals(tmp_path):
    r = recon(tmp_path)
    out = tmp_path / "never"
    cases = [({"jpeg_quality": 0}, "JPEG quality must be 1 to 100, got 0"),
             ({"jpeg_quality": 101}, "JPEG quality must be 1 to 100, got 101"),
             ({"patch_size": 0, "patches": False}, "the patch size must be at least 1"),
             ({"start_image": 'a"b'}, '--start-image "a\\"b" names no image of the reconstruction')]
    for kwargs, message in cases:
        with pytest.raises(ValueError) as e:
            io.write_web_export(r, out, **kwargs)
        assert str(e.value) == message
    with pytest.raises(OverflowError):
        io.write_web_export(r, out, jpeg_quality=300)
    with pytest.raises(OverflowError):
        io.write_web_export(r, out, max_points=-1)
    with pytest.raises(TypeError, match="recon"):
        io.write_web_export("not a reconstruction", out)
    with pytest.raises(TypeError):
        io.write_web_export(r, out, True)  # the options are keyword-only
    assert not out.exists()
    (tmp_path / "file").write_text("x")
    with pytest.raises(OSError, match="^could not write the export: "):
        io.write_web_export(r, tmp_path / "file" / "sub")

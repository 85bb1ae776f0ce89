"""orvane.io.image_dimensions and orvane.io.write_web_export."""

import json
import os
import random
import signal
import struct
import subprocess
import sys
import time
import zlib
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from orvane import _orvane
import test_reconstruction as tr
from sanitizer_runtime import under_address_sanitizer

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
    assert report["decoded_atlas_bytes"] == 520 * 390 * 4
    assert report["warnings"] == ["no patch atlas was written: the reconstruction has no point patches"]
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
             ({"start_image": 'a"b'}, 'start_image "a\\"b" names no image of the reconstruction')]
    for kwargs, message in cases:
        with pytest.raises(ValueError) as e:
            io.write_web_export(r, out, **kwargs)
        assert str(e.value) == message
    # Past a byte the conversion refuses, with the range all the same.
    for quality in (-1, 256, 300, 2 ** 31, 2 ** 70):
        with pytest.raises(OverflowError) as e:
            io.write_web_export(r, out, jpeg_quality=quality)
        assert str(e.value) == f"argument 'jpeg_quality': JPEG quality must be 1 to 100, got {quality}"
    with pytest.raises(FileNotFoundError) as e:
        io.write_web_export(r, "")
    assert str(e.value) == "could not write the export: the output folder path is empty"
    with pytest.raises(OverflowError):
        io.write_web_export(r, out, max_points=-1)
    with pytest.raises(TypeError, match="recon"):
        io.write_web_export("not a reconstruction", out)
    with pytest.raises(TypeError):
        io.write_web_export(r, out, True)  # the options are keyword-only
    assert not out.exists()
    (tmp_path / "file").write_text("x")
    with pytest.raises(OSError) as e:
        io.write_web_export(r, tmp_path / "file" / "sub")
    assert str(e.value).startswith(f"could not write the export: {tmp_path / 'file' / 'sub'}: ")


# ---- what cannot be made is reported ----

def with_photographs(tmp_path, names, patch_axes=True):
    """The three-image reconstruction with its images renamed, patch axes but no bitmaps, no thumbnails."""
    d = tr.recon_dict()
    d["image_names"] = list(names)
    if patch_axes:
        d["patch_u_halfvec_xyz"] = np.tile(np.array([0.1, 0, 0], np.float32), (tr.N_POINTS, 1))
        d["patch_v_halfvec_xyz"] = np.tile(np.array([0, 0.1, 0], np.float32), (tr.N_POINTS, 1))
    ws = tmp_path / "ws"
    ws.mkdir(exist_ok=True)
    return ZR.from_data(str(ws), d), ws


NO_THUMBNAILS = ("no thumbnail atlas was written: no image has a stored thumbnail, a verified .sift thumbnail or a "
                 "readable photograph")


def test_requested_atlases_that_cannot_be_made_are_warnings(tmp_path):
    names = [f"img_{i}.png" for i in range(tr.N_IMAGES)]
    r, ws = with_photographs(tmp_path, names)
    report = io.write_web_export(r, tmp_path / "a")
    assert report["patches"] == 0 and report["patch_bitmaps_rendered"] is False
    assert report["warnings"] == [
        "no patch atlas was written: the reconstruction carries no patch bitmaps and no usable photograph was found "
        f"in {ws} to render them from", NO_THUMBNAILS]
    assert [name for name, _ in report["files"]] == ["scene.json"]
    # Not asked for, not reported.
    assert io.write_web_export(r, tmp_path / "b", patches=False, thumbnails=False)["warnings"] == []
    bare, _ = with_photographs(tmp_path, names, patch_axes=False)
    assert io.write_web_export(bare, tmp_path / "c", thumbnails=False)["warnings"] == [
        "no patch atlas was written: the reconstruction has no point patches"]
    # A photograph that decodes is no warning; one that does not is named.
    Image.new("RGB", (64, 48), (90, 120, 30)).save(ws / "img_0.png")
    (ws / "img_1.png").write_bytes(b"\x89PNG\r\n\x1a\n damaged")
    report = io.write_web_export(r, tmp_path / "d", patches=False)
    assert report["thumbnails"] == {"file": 0, "sift": 0, "photographs": 1, "placeholders": 2}
    assert len(report["warnings"]) == 1
    assert report["warnings"][0].startswith(f"skipped a photograph: cannot decode {ws / 'img_1.png'}: ")


def png_74(width, height):
    """A PNG of 74 bytes whose header declares width × height 8-bit RGB."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    idat = zlib.compress(bytes(16)).ljust(17, b"\0")
    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", idat) + chunk(b"IEND", b""))
    assert len(data) == 74
    return data


HOSTILE = {"img_0.png": (65535, 65535), "img_1.png": (30000, 30000), "img_2.png": (16000, 16000)}

HOSTILE_CHILD = r"""
import json, resource, sys, time
from pathlib import Path
sys.path.insert(0, sys.argv[1])
import test_io_web_export as t
limit = 2 << 30
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
tmp = Path(sys.argv[2])
r, ws = t.with_photographs(tmp, t.HOSTILE)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
# CPU seconds, all threads: a loaded machine stretches the clock, not the work.
start = time.process_time()
report = t.io.write_web_export(r, tmp / "out")
seconds = time.process_time() - start
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"seconds": seconds, "grown_kib": after - before, "warnings": report["warnings"]}))
"""


@pytest.mark.skipif(under_address_sanitizer(),
                    reason="AddressSanitizer reserves terabytes of address space for its shadow memory, "
                           "so the child's 2 GiB address-space limit cannot hold it")
def test_hostile_photograph_headers_are_skipped_and_reported(tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir()
    for name, (w, h) in HOSTILE.items():
        (ws / name).write_bytes(png_74(w, h))
        assert io.image_dimensions(ws / name) == (w, h)  # the header itself reads
    done = subprocess.run([sys.executable, "-c", HOSTILE_CHILD, str(Path(__file__).parent), str(tmp_path)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.splitlines()[-1])
    assert result["seconds"] < 5.0
    assert result["grown_kib"] < 64 * 1024
    limit = "has more than the 268435456 pixels a photograph may have"
    assert result["warnings"][2:] == [
        f"skipped a photograph: cannot decode {ws / 'img_0.png'}: a 65535x65535 image {limit}",
        f"skipped a photograph: cannot decode {ws / 'img_1.png'}: a 30000x30000 image {limit}",
        f"skipped a photograph: cannot decode {ws / 'img_2.png'}: a 16000x16000 image cannot come from 74 bytes of "
        "PNG data"]
    assert result["warnings"][1] == NO_THUMBNAILS


LARGE_CHILD = r"""
import json, resource, sys
from pathlib import Path
sys.path.insert(0, sys.argv[1])
import test_io_web_export as t
tmp = Path(sys.argv[2])
r, ws = t.with_photographs(tmp, [f"img_{i}.png" for i in range(t.tr.N_IMAGES)])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
report = t.io.write_web_export(r, tmp / "out")
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"grown_kib": after - before, "warnings": report["warnings"], "thumbnails": report["thumbnails"]}))
"""


def test_large_photographs_are_decoded_one_at_a_time(tmp_path):
    # Valid photographs of 108 MB of pixels each, whose size is not their camera's: the bitmap renderer
    # reads their headers only, and the thumbnails hold one photograph at a time.
    ws = tmp_path / "ws"
    ws.mkdir()
    side = 6000
    png = png_of_zeros(side, side)
    for i in range(tr.N_IMAGES):
        (ws / f"img_{i}.png").write_bytes(png)
    done = subprocess.run([sys.executable, "-c", LARGE_CHILD, str(Path(__file__).parent), str(tmp_path)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.splitlines()[-1])
    one = side * side * 3 // 1024
    assert result["grown_kib"] < 1.6 * one, result["grown_kib"]
    assert result["thumbnails"] == {"file": 0, "sift": 0, "photographs": tr.N_IMAGES, "placeholders": 0}
    assert result["warnings"] == [
        "no patch atlas was written: the reconstruction carries no patch bitmaps and no photograph in "
        f"{ws} to render them from has its camera's size: {tr.N_IMAGES} of them differ (img_0.png is "
        f"{side}x{side}, its camera 640x480)"]


def png_of_zeros(width, height):
    """A valid black 8-bit RGB PNG of width × height."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    rows = bytes(width * 3 + 1) * height
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))


# ---- the export is published whole ----

def snapshot(folder):
    """Every entry under `folder`: relative path to bytes (files) or None (folders)."""
    out = {}
    for path in sorted(Path(folder).rglob("*")):
        out[str(path.relative_to(folder))] = None if path.is_dir() else path.read_bytes()
    return out


def kill_fixture(tmp):
    """An old export (two thumbnail pages, a viewer page and a folder of its own files) and the new one."""
    old, new = recon(tmp, images=1000, thumbnail_value=10), recon(tmp, images=40, thumbnail_value=200)
    ref_old, ref_new = tmp / "ref_old", tmp / "ref_new"
    io.write_web_export(old, ref_old, generator="old")
    for ref in (ref_old, ref_new):
        (ref / "assets").mkdir(parents=True)
        (ref / "assets" / "viewer.js").write_text("let x = 1;")
        (ref / "index.html").write_text("<html></html>")
    start = time.monotonic()
    io.write_web_export(new, ref_new, generator="new")
    return ref_old, ref_new, time.monotonic() - start


KILL_CHILD = r"""
import sys
from pathlib import Path
sys.path.insert(0, sys.argv[1])
import test_io_web_export as t
tmp = Path(sys.argv[2])
r = t.recon(tmp, images=40, thumbnail_value=200)
print("go", flush=True)
t.io.write_web_export(r, tmp / "out", generator="new")
print("done", flush=True)
"""


def kill_trials(tmp, trials, seed):
    """Writes the new export over the old one in a child killed at a random moment, `trials` times; returns
    how often the folder then held the old export, the new one, or something else (listed)."""
    import shutil
    ref_old, ref_new, seconds = kill_fixture(tmp)
    old, new = snapshot(ref_old), snapshot(ref_new)
    rng = random.Random(seed)
    counts = {"old": 0, "new": 0, "mixed": []}
    out = tmp / "out"
    for trial in range(trials):
        if out.exists():
            shutil.rmtree(out)
        shutil.copytree(ref_old, out)
        child = subprocess.Popen([sys.executable, "-c", KILL_CHILD, str(Path(__file__).parent), str(tmp)],
                                 stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "go\n"
        # Half the kills spread over the whole call, half near its end, where the files are published.
        moment = rng.uniform(0, 1.5 * seconds) if trial % 2 else seconds * rng.uniform(0.6, 1.3)
        time.sleep(moment)
        child.send_signal(signal.SIGKILL)
        child.communicate()
        got = snapshot(out)
        if got == old:
            counts["old"] += 1
        elif got == new:
            counts["new"] += 1
        else:
            counts["mixed"].append(sorted(set(got) ^ set(old)))
    return counts


def test_a_killed_export_leaves_the_old_one_or_the_new_one_whole(tmp_path):
    counts = kill_trials(tmp_path, 24, seed=3)
    assert counts["mixed"] == []
    assert counts["old"] + counts["new"] == 24
    # The next export clears what killed writers left beside the folder.
    io.write_web_export(recon(tmp_path, images=40, thumbnail_value=200), tmp_path / "out", generator="new")
    assert snapshot(tmp_path / "out") == snapshot(tmp_path / "ref_new")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out", "ref_new", "ref_old", "ws"]


@pytest.mark.parametrize("blocked", ["scene.json", "thumbs-0.jpg"])
def test_a_failed_write_leaves_the_folder_as_it_was(tmp_path, blocked):
    r = recon(tmp_path, images=10, thumbnail_value=77)
    out = tmp_path / "out"
    io.write_web_export(r, out)
    (out / "index.html").write_text("<html></html>")
    (out / blocked).unlink()
    (out / blocked).mkdir()
    (out / blocked / "inside").write_text("x")
    before = snapshot(out)
    with pytest.raises(IsADirectoryError) as e:
        io.write_web_export(r, out, generator="other")
    assert str(e.value) == f"could not write the export: {out / blocked}: Is a directory"
    assert snapshot(out) == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out", "ws"]


DIRECTED_CHILD = r"""
import os, sys
from pathlib import Path
sys.path.insert(0, sys.argv[1])
import test_io_web_export as t
tmp = Path(sys.argv[2])
r = t.recon(tmp, images=40, thumbnail_value=200)
os.chdir(tmp / "out")
print("go", flush=True)
t.io.write_web_export(r, ".", generator="new")
print("done", flush=True)
"""


def test_an_export_into_the_working_directory_is_published_whole(tmp_path):
    # Each child writes into "." standing in the old export and is killed the moment a new page shows at
    # the page's name: the folder must then hold the new export whole, never a new page beside the old
    # scene.json.
    import shutil
    ref_old, ref_new, _ = kill_fixture(tmp_path)
    old, new = snapshot(ref_old), snapshot(ref_new)
    out = tmp_path / "out"
    outcomes = []
    for _ in range(6):
        if out.exists():
            shutil.rmtree(out)
        shutil.copytree(ref_old, out)
        page = out / "thumbs-0.jpg"
        before = page.stat().st_ino
        child = subprocess.Popen([sys.executable, "-c", DIRECTED_CHILD, str(Path(__file__).parent), str(tmp_path)],
                                 stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "go\n"
        while child.poll() is None:
            try:
                if os.stat(page).st_ino != before:
                    break
            except FileNotFoundError:
                pass
        child.send_signal(signal.SIGKILL)
        child.communicate()
        got = snapshot(out)
        outcomes.append("old" if got == old else "new" if got == new else sorted(set(got) ^ set(old)))
    assert all(o in ("old", "new") for o in outcomes), outcomes
    # Run to the end, the process stands in the new folder, by the same path.
    here = os.getcwd()
    try:
        os.chdir(out)
        before = os.stat(".").st_ino
        report = io.write_web_export(recon(tmp_path, images=10, thumbnail_value=200), ".", generator="new")
        assert os.getcwd() == str(out) and os.stat(".").st_ino == os.stat(out).st_ino != before
        assert Path("index.html").read_text() == "<html></html>"
    finally:
        os.chdir(here)
    assert [name for name, _ in report["files"]] == ["scene.json", "thumbs-0.jpg"]
    assert sorted(p.name for p in out.iterdir()) == ["assets", "index.html", "scene.json", "thumbs-0.jpg"]
    assert json.loads((out / "scene.json").read_text())["generator"] == "new"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out", "ref_new", "ref_old", "ws"]


def test_a_folder_that_cannot_trade_places_gets_its_files_renamed_in(tmp_path):
    # A fifo cannot come along as a hard link: the files are renamed in one by one beside it.
    old, new = recon(tmp_path, images=1000, thumbnail_value=10), recon(tmp_path, images=10, thumbnail_value=200)
    out = tmp_path / "out"
    io.write_web_export(old, out)
    (out / "index.html").write_text("<html></html>")
    os.mkfifo(out / "pipe")
    inode = out.stat().st_ino
    report = io.write_web_export(new, out, generator="new")
    assert out.stat().st_ino == inode
    assert [name for name, _ in report["files"]] == ["scene.json", "thumbs-0.jpg"]
    assert sorted(p.name for p in out.iterdir()) == ["index.html", "pipe", "scene.json", "thumbs-0.jpg"]
    assert json.loads((out / "scene.json").read_text())["generator"] == "new"
    assert (out / "index.html").read_text() == "<html></html>"

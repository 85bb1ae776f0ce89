"""A file cut short or with a byte flipped is refused with a message that names the file, the entry
where one was being read, and says the file is damaged or cut short."""

import os
import sys

import numpy as np
import pytest

from orvane import _orvane

sys.path.insert(0, os.path.dirname(__file__))
from test_io_sift import feature_dict  # noqa: E402
from test_io_zuvo import recon_dict  # noqa: E402

io, sp = _orvane.io, _orvane.spatial
DAMAGED = ": the file is damaged or cut short"


def write_sift(path):
    io.write_sift(str(path), feature_dict(n=200))


def write_zuvo(path):
    io.write_zuvo(str(path), recon_dict())


def write_kdf(path):
    descriptors = np.random.default_rng(0).integers(0, 255, size=(500, 128), dtype=np.uint8)
    sp.write_kdf(sp.KdForest(descriptors, preset="fast"), str(path))


KINDS = {
    "sift": (write_sift, [io.read_sift, io.verify_sift]),
    "zuvo": (write_zuvo, [io.read_zuvo, io.verify_zuvo]),
    "kdf": (write_kdf, [sp.read_kdf, sp.LazyKdForest, sp.kdf_file_summary]),
}


def cut_short(data):
    return data[: len(data) * 2 // 3]


def flip_first_entry_byte(data):
    # A byte in the middle of the first entry's stored data (after its 30-byte local header and name).
    name_len = int.from_bytes(data[26:28], "little")
    extra_len = int.from_bytes(data[28:30], "little")
    start = 30 + name_len + extra_len
    size = int.from_bytes(data[18:22], "little")
    data = bytearray(data)
    data[start + size // 2] ^= 0x01
    return bytes(data)


def first_entry_name(data):
    return data[30:30 + int.from_bytes(data[26:28], "little")].decode()


@pytest.mark.parametrize("kind", sorted(KINDS))
@pytest.mark.parametrize("damage", ["cut short", "byte flipped"])
def test_damaged_file_names_itself_and_its_entry(tmp_path, kind, damage):
    write, readers = KINDS[kind]
    path = tmp_path / f"a.{kind}"
    write(path)
    data = path.read_bytes()
    data = cut_short(data) if damage == "cut short" else flip_first_entry_byte(data)
    path.write_bytes(data)
    for reader in readers:
        with pytest.raises(Exception) as info:
            reader(str(path))
        text = str(info.value)
        assert isinstance(info.value, (OSError, ValueError, MemoryError)), (reader, text)
        assert text.count(str(path)) == 1, (reader, text)
        if damage == "cut short":
            assert text.endswith(f" in {path}{DAMAGED}"), (reader, text)
        else:
            entry = first_entry_name(data)
            assert f" in entry {entry} of {path}{DAMAGED}" in text, (reader, text)


def test_every_damaged_kdf_entry_is_named(tmp_path):
    # The descriptor frames are read by offset, outside the archive's own entry reads: they too name
    # their entry when a frame does not decode.
    import zipfile

    good = tmp_path / "good.kdf"
    write_kdf(good)
    data = good.read_bytes()
    with zipfile.ZipFile(good) as z:
        entries = z.infolist()
    assert any(e.filename.endswith(".frames") for e in entries)
    for e in entries:
        start = e.header_offset + 30 + int.from_bytes(data[e.header_offset + 26:e.header_offset + 28], "little") \
            + int.from_bytes(data[e.header_offset + 28:e.header_offset + 30], "little")
        damaged = bytearray(data)
        damaged[start + e.compress_size // 2] ^= 0x01
        path = tmp_path / "damaged.kdf"
        path.write_bytes(bytes(damaged))
        with pytest.raises(OSError) as info:
            sp.read_kdf(str(path))
        text = str(info.value)
        assert text.endswith(f" in entry {e.filename} of {path}{DAMAGED}"), (e.filename, text)
        assert text.count(str(path)) == 1, text

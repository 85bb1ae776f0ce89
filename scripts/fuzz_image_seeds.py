#!/usr/bin/python3
"""Writes small image files as seeds of fuzz_images: each file is the format's index byte, then the image."""
import struct
import sys
import zlib
from pathlib import Path

PNG, TIFF, GIF = 1, 2, 5


def png(width, height, depth, colour, rows, palette=None):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0))
    if palette:
        out += chunk(b"PLTE", palette)
    out += chunk(b"IDAT", zlib.compress(b"".join(b"\x00" + r for r in rows)))
    return out + chunk(b"IEND", b"")


def tiff_rgb(width, height):
    pixels = bytes((x * 40 + y * 7) % 256 for y in range(height) for x in range(width * 3))
    entries = [(256, 3, 1, width), (257, 3, 1, height), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 2),
               (273, 4, 1, 8), (277, 3, 1, 3), (278, 3, 1, height), (279, 4, 1, len(pixels))]
    ifd_at = 8 + len(pixels)
    head = b"II*\x00" + struct.pack("<I", ifd_at)
    ifd = struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        ifd += struct.pack("<HHI", tag, kind, count) + (struct.pack("<HH", value, 0) if kind == 3 else struct.pack("<I", value))
    return head + pixels + ifd + b"\x00\x00\x00\x00"


# 1 × 1 GIF89a with a two-colour table.
GIF_1X1 = bytes.fromhex("4749463839610100010080000000000000ffffff2c00000000010001000002024401003b")

seeds = {
    "rgb.png": (PNG, png(4, 3, 8, 2, [bytes(range(r * 12, r * 12 + 12)) for r in range(3)])),
    "grey1.png": (PNG, png(16, 2, 1, 0, [b"\xa5\x5a", b"\x0f\xf0"])),
    "palette.png": (PNG, png(2, 2, 8, 3, [b"\x00\x01", b"\x01\x00"], b"\xff\x00\x00\x00\x00\xff")),
    "huge_header.png": (PNG, png(65535, 65535, 8, 2, [])),
    "rgb.tif": (TIFF, tiff_rgb(3, 2)),
    "one.gif": (GIF, GIF_1X1),
}
out = Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)
for name, (index, body) in seeds.items():
    (out / name).write_bytes(bytes([index]) + body)

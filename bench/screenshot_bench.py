#!/usr/bin/python3
"""Screenshots: our BGRA swap, Lanczos-3 scaling to a 1024-pixel longer side and PNG encoding beside
Pillow's resize(LANCZOS) and PNG save of the same pixels, on synthetic 1920 x 1080 and 3840 x 2160
window pictures; and the widget capture of a pass with 1,000 and 5,000 widgets.

    /usr/bin/python3 bench/screenshot_bench.py [--exe build-bench/bench/screenshot_bench] [--runs 3]

The scaling error of both is measured against a float64 Lanczos-3 reference (the same separable kernel
with the support widened by the shrink factor, sample centres at i + 0.5), in 8-bit levels. A ratio is
Pillow's time over ours: above 1 ours is faster. Pillow's swap is Image.frombuffer(..., "BGRA") turned
into RGBA. The PNG rows encode at one zlib level on both sides and give both files' sizes. The pictures
are made by the executable in a temporary folder and removed afterwards.
"""

import argparse
import io
import json
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image


# The level our encoder writes at (libpng, Up filter on every row); Pillow chooses its own row filters.
PNG_LEVEL = 1


def lanczos3(x):
    x = np.abs(x)
    out = np.where(x < 1e-12, 1.0, 3 * np.sin(np.pi * x) * np.sin(np.pi * x / 3) / np.maximum((np.pi * x) ** 2, 1e-300))
    return np.where(x >= 3, 0.0, out)


def resample_axis0(a, n_out):
    """a resampled along its first axis to n_out samples: per output sample, the taps of the kernel's
    support (widened by the shrink factor) over the source samples inside the picture, normalised to
    sum 1. Only the support's taps are summed, so that NumPy's reference BLAS is never needed."""
    n_in = a.shape[0]
    scale = n_out / n_in
    stretch = max(1.0, 1.0 / scale)
    centres = (np.arange(n_out) + 0.5) / scale
    first = np.floor(centres - 3 * stretch - 0.5).astype(np.int64)
    taps = int(np.ceil(6 * stretch)) + 2
    idx = first[:, None] + np.arange(taps)[None, :]
    w = lanczos3((idx + 0.5 - centres[:, None]) / stretch)
    w[(idx < 0) | (idx >= n_in)] = 0.0
    w /= w.sum(axis=1, keepdims=True)
    idx = np.clip(idx, 0, n_in - 1)
    out = np.zeros((n_out,) + a.shape[1:])
    for k in range(taps):
        out += w[:, k].reshape((-1,) + (1,) * (a.ndim - 1)) * a[idx[:, k]]
    return out


def reference(rgba, w, h, dw, dh):
    img = rgba.reshape(h, w, 4).astype(np.float64)
    out = resample_axis0(resample_axis0(img, dh).transpose(1, 0, 2), dw).transpose(1, 0, 2)
    return np.clip(out, 0, 255)


def best(runs, f):
    t = 1e30
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        t = min(t, time.perf_counter() - t0)
    return t * 1e3


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", default="build-bench/bench/screenshot_bench")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        ours = json.loads(subprocess.run([args.exe, tmp], check=True, capture_output=True, text=True).stdout)
        rows = []
        for w, h in ((1920, 1080), (3840, 2160)):
            key = f"{w}x{h}"
            mine = ours[key]
            dw, dh = mine["lanczos_size"]
            raw = open(f"{tmp}/{key}.rgba", "rb").read()
            rgba = np.frombuffer(raw, dtype=np.uint8)
            bgra = rgba.reshape(-1, 4)[:, [2, 1, 0, 3]].tobytes()
            pil_swap = best(args.runs, lambda: Image.frombuffer("RGBA", (w, h), bgra, "raw", "BGRA", 0, 1).convert("RGBA"))
            picture = Image.frombuffer("RGBA", (w, h), raw, "raw", "RGBA", 0, 1)
            small = []
            pil_resize = best(args.runs, lambda: small.append(picture.resize((dw, dh), Image.LANCZOS)))
            pil_png = best(args.runs, lambda: picture.save(io.BytesIO(), "PNG", compress_level=PNG_LEVEL))
            encoded = io.BytesIO()
            picture.save(encoded, "PNG", compress_level=PNG_LEVEL)
            ref = reference(rgba, w, h, dw, dh)
            our_small = np.frombuffer(open(f"{tmp}/{key}_1024.rgba", "rb").read(), dtype=np.uint8).reshape(dh, dw, 4)
            pil_small = np.asarray(small[-1], dtype=np.uint8).reshape(dh, dw, 4)
            err_ours = float(np.abs(our_small - ref).max())
            err_pil = float(np.abs(pil_small - ref).max())
            rows.append((key, "BGRA swap", mine["swap_ms"], pil_swap))
            rows.append((key, f"Lanczos-3 to {dw}x{dh}", mine["lanczos_ms"], pil_resize))
            rows.append((key, f"PNG, zlib level {PNG_LEVEL} both", mine["png_ms"], pil_png))
            rows.append((key, f"PNG bytes: ours {mine['png_bytes']:,}, Pillow {len(encoded.getvalue()):,}", None, None))
            rows.append((key, f"max error vs float64: ours {err_ours:.3f}, Pillow {err_pil:.3f}", None, None))
        print(f"{'picture':10} {'step':45} {'ours ms':>9} {'Pillow ms':>10} {'ratio':>7}")
        for key, step, a, b in rows:
            if a is None:
                print(f"{key:10} {step}")
            else:
                print(f"{key:10} {step:45} {a:9.2f} {b:10.2f} {b / a:7.2f}")
        cap = ours["capture_ms"]
        print(f"WidgetFrame::capture: {cap['1000'] * 1e6 / 1000:.0f} ns a widget at 1,000, "
              f"{cap['5000'] * 1e6 / 5000:.0f} ns at 5,000 ({cap['5000']:.2f} ms)")


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Dense optical flow: each preset of orvane.flow beside OpenCV's DIS (preset medium) on the optical-flow
pairs of Debian's opencv-doc (and the first of them enlarged to 1920 x 1080), on one core and on all
cores, and with all cores each preset again with use_gpu=True: on a software renderer such as Mesa's
llvmpipe too, since the script sets ORVANE_GPU_SOFTWARE.

    PYTHONPATH=build/python /usr/bin/python3 bench/flow_bench.py [--runs N]

opencv-doc ships no ground-truth flow, so the end-point error (EPE) comes from synthetic pairs
B(q) = A(q + g(q)) with g known and smooth, whose flow B→A is g. On the real pairs the script reports
the photometric error |A(q) − B(q + f(q))| and the mean end-point difference between the two methods.
The anchors (python3-opencv, opencv-doc) are installed here on first use; nothing else needs them.
A GPU row names how many of its levels reach gpu_min_pixels (the others run on the CPU either way) and
the 99th percentile over all pixels of |GPU - CPU| of the same preset.
"""

import argparse
import os
import subprocess
import sys
import time

DATA = "/usr/share/doc/opencv-doc/examples/data"
PAIRS = {"rubberwhale": ("rubberwhale1.png", "rubberwhale2.png"),
         "basketball": ("basketball1.png", "basketball2.png")}
PRESETS = ["fast", "default", "high_quality"]
BORDER = 16  # pixels left out of the error means
GPU_MIN_PIXELS = 50000  # every preset's
HD = (1920, 1080)

# Read once, at the first use of the GPU.
os.environ.setdefault("ORVANE_GPU_SOFTWARE", "1")


def ensure_anchors():
    try:
        import cv2  # noqa: F401
        have_cv2 = True
    except ImportError:
        have_cv2 = False
    have_data = all(os.path.exists(os.path.join(DATA, f)) or os.path.exists(os.path.join(DATA, f + ".gz"))
                    for pair in PAIRS.values() for f in pair)
    if have_cv2 and have_data:
        return
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for attempt in range(30):  # another user of apt may hold its lock
        r = subprocess.run(["apt-get", "install", "-y", "-q", "python3-opencv", "opencv-doc"], env=env)
        if r.returncode == 0:
            return
        time.sleep(10)
    sys.exit("could not install python3-opencv and opencv-doc")


def load_grey(name):
    import cv2
    import gzip
    import numpy as np
    path = os.path.join(DATA, name)
    if not os.path.exists(path):
        with gzip.open(path + ".gz", "rb") as f:
            buf = np.frombuffer(f.read(), np.uint8)
        return cv2.imdecode(buf, cv2.IMREAD_GRAYSCALE)
    return cv2.imread(path, cv2.IMREAD_GRAYSCALE)


def synthetic_pair(a):
    """(B, g) with B(q) = A(q + g(q)): the flow from B to A is g."""
    import cv2
    import numpy as np
    h, w = a.shape
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    gx = (2.5 + 2.0 * np.sin(2 * np.pi * y / h) + 1.0 * np.cos(2 * np.pi * x / w)).astype(np.float32)
    gy = (-1.5 + 1.5 * np.cos(2 * np.pi * x / w) * np.sin(np.pi * y / h)).astype(np.float32)
    b = cv2.remap(a, x + gx, y + gy, cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
    return b, gx, gy


def inner(a):
    return a[BORDER:-BORDER, BORDER:-BORDER]


def epe(u, v, gu, gv):
    import numpy as np
    return float(np.mean(inner(np.hypot(u - gu, v - gv))))


def photometric(a, b, u, v):
    import cv2
    import numpy as np
    h, w = a.shape
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    warped = cv2.remap(b.astype(np.float32), x + u, y + v, cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
    return float(np.mean(inner(np.abs(warped - a.astype(np.float32)))))


def best_time(fn, runs):
    fn()  # warm-up
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def pairs():
    """(name, A, B): the opencv-doc pairs, then the first enlarged to 1920 x 1080."""
    import cv2
    out = [(name, load_grey(fa), load_grey(fb)) for name, (fa, fb) in PAIRS.items()]
    name, a, b = out[0]
    out.append((f"{name} HD", cv2.resize(a, HD, interpolation=cv2.INTER_CUBIC),
                cv2.resize(b, HD, interpolation=cv2.INTER_CUBIC)))
    return out


def gpu_levels(fl, a, preset):
    """How many processed levels reach gpu_min_pixels (those the GPU takes)."""
    rows = fl.compute_optical_flow_timed(a, a, preset, False)["per_level"]
    return sum(1 for _, w, h, _, _ in rows if w * h >= GPU_MIN_PIXELS)


def measure(runs, with_gpu):
    """Rows (pair, method, seconds, EPE on the synthetic pair, photometric error, u, v, GPU levels, p99 to
    the CPU) for this process's cores."""
    import cv2
    import numpy as np
    import orvane.flow as fl
    dis = cv2.DISOpticalFlow_create(cv2.DISOPTICAL_FLOW_PRESET_MEDIUM)
    methods = {p: (lambda a, b, p=p: fl.compute_optical_flow(a, b, p, False)) for p in PRESETS}
    if with_gpu:
        for p in PRESETS:
            methods[f"{p} gpu"] = lambda a, b, p=p: fl.compute_optical_flow(a, b, p, True)

    def dis_flow(a, b):
        f = dis.calc(a, b, None)
        return f[..., 0], f[..., 1]

    methods["cv2 DIS medium"] = dis_flow
    rows = []
    for pair, a, b in pairs():
        sb, gu, gv = synthetic_pair(a)
        flows = {}
        for name, fn in methods.items():
            secs = best_time(lambda: fn(a, b), runs)
            su, sv = fn(sb, a)
            u, v = (np.asarray(x, np.float32) for x in fn(a, b))
            flows[name] = (u, v)
            on_gpu, p99 = None, None
            if name.endswith(" gpu"):
                preset = name[:-4]
                on_gpu = gpu_levels(fl, a, preset)
                cu, cv = flows[preset]
                p99 = float(np.percentile(np.maximum(np.abs(u - cu), np.abs(v - cv)), 99))
            rows.append((pair, name, secs, epe(su, sv, gu, gv), photometric(a, b, u, v), u, v, on_gpu, p99))
    return rows


def report(title, rows):
    import numpy as np
    print(f"\n{title}")
    print(f"{'pair':<16} {'method':<18} {'ms':>9} {'EPE synth':>10} {'photo err':>10} {'Δ to DIS':>9} "
          f"{'GPU lv':>6} {'p99 to CPU':>10}")
    dis = {r[0]: r for r in rows if r[1] == "cv2 DIS medium"}
    names = []
    for pair, name, secs, e, ph, u, v, on_gpu, p99 in rows:
        if pair not in names:
            names.append(pair)
        d = dis[pair]
        diff = float(np.mean(inner(np.hypot(u - d[5], v - d[6]))))
        gpu_cols = "" if on_gpu is None else f" {on_gpu:6d} {p99:10.4f}"
        print(f"{pair:<16} {name:<18} {secs * 1e3:9.2f} {e:10.3f} {ph:10.3f} {diff:9.3f}{gpu_cols}")
    for pair in names:
        hq = next(r for r in rows if r[0] == pair and r[1] == "high_quality")
        d = dis[pair]
        verdict = "met" if hq[2] <= d[2] and hq[3] <= d[3] else "not met"
        print(f"goal on {pair}: high_quality {hq[2] * 1e3:.2f} ms, EPE {hq[3]:.3f} vs DIS medium "
              f"{d[2] * 1e3:.2f} ms, EPE {d[3]:.3f} (time ratio {hq[2] / d[2]:.2f}): {verdict}")
        gpu = next((r for r in rows if r[0] == pair and r[1] == "high_quality gpu"), None)
        if gpu is not None:
            verdict = "met" if gpu[2] <= 2 * hq[2] else "not met"
            print(f"GPU goal on {pair}: high_quality gpu {gpu[2] * 1e3:.2f} ms (EPE {gpu[3]:.3f}, GPU levels: {gpu[7]}, "
                  f"p99 to the CPU {gpu[8]:.4f} px) vs all-core CPU {hq[2] * 1e3:.2f} ms (EPE {hq[3]:.3f}): ratio "
                  f"{gpu[2] / hq[2]:.2f}, vs DIS medium {gpu[2] / d[2]:.2f}; within 2x of the CPU: {verdict}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        import cv2
        cv2.setNumThreads(1)
        report("one core (taskset -c 0)", measure(args.runs, False))
        return
    ensure_anchors()
    sys.stdout.flush()
    subprocess.run(["taskset", "-c", "0", sys.executable, os.path.abspath(__file__), "--child",
                    "--runs", str(args.runs)], check=True)
    import orvane.flow as fl
    with_gpu = fl.gpu_available()
    if not with_gpu:
        print("\nno GPU: no EGL display with an OpenGL 4.5 core context")
    report(f"all cores ({len(os.sched_getaffinity(0))})" + (" and the GPU" if with_gpu else ""), measure(args.runs, with_gpu))


if __name__ == "__main__":
    main()

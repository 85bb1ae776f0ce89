#!/usr/bin/python3
"""SIFT extraction: orvane.sift.extract_sift beside OpenCV's SIFT on graf1/graf3 of Debian's opencv-doc, on one
CPU (cv2.setNumThreads(1)), on eight (when the mask holds more) and on all the CPUs of this process's
affinity mask, in one run; each child is pinned (taskset) to CPUs inside that mask and OpenCV is told
their count.

    PYTHONPATH=build/python /usr/bin/python3 bench/sift_bench.py [--runs N]

OpenCV runs twice: with nfeatures=8192 (our default cap) and tuned to the number of keypoints we return.
The three extractions alternate run by run and each time is the median over its runs, so that the load of
a shared machine falls on all of them alike; the load average is printed beside the figures.
Reports the time of the whole extraction (grey array in, keypoints and descriptors out), features per
second, the time ratio ours/OpenCV, and repeatability: the share of graf1 keypoints that H1to3p maps
inside graf3 with a graf3 keypoint within 2 px.
The anchors (python3-opencv, opencv-doc) are installed here on first use; nothing else needs them.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time

import cpu_mask

DATA = "/usr/share/doc/opencv-doc/examples/data"
FILES = ("graf1.png", "graf3.png", "H1to3p.xml")


def ensure_anchors():
    try:
        import cv2  # noqa: F401
        have_cv2 = True
    except ImportError:
        have_cv2 = False
    if have_cv2 and all(os.path.exists(os.path.join(DATA, f)) or os.path.exists(os.path.join(DATA, f + ".gz"))
                        for f in FILES):
        return
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for _ in range(30):  # another user of apt may hold its lock
        if subprocess.run(["apt-get", "install", "-y", "-q", "python3-opencv", "opencv-doc"], env=env).returncode == 0:
            return
        time.sleep(10)
    sys.exit("could not install python3-opencv and opencv-doc")


def read_data(name):
    import gzip
    path = os.path.join(DATA, name)
    if os.path.exists(path):
        with open(path, "rb") as f:
            return f.read()
    with gzip.open(path + ".gz", "rb") as f:
        return f.read()


def load_grey(name):
    import cv2
    import numpy as np
    return cv2.imdecode(np.frombuffer(read_data(name), np.uint8), cv2.IMREAD_GRAYSCALE)


def load_homography():
    import numpy as np
    text = read_data("H1to3p.xml").decode()
    values = re.search(r"<data>(.*?)</data>", text, re.S).group(1).split()
    return np.array([float(v) for v in values]).reshape(3, 3)


def repeatability(p1, p3, h, shape3):
    import numpy as np
    if len(p1) == 0 or len(p3) == 0:
        return 0.0
    q = np.c_[p1, np.ones(len(p1))] @ h.T
    q = q[:, :2] / q[:, 2:3]
    inside = (q[:, 0] >= 0) & (q[:, 0] < shape3[1]) & (q[:, 1] >= 0) & (q[:, 1] < shape3[0])
    q = q[inside]
    if len(q) == 0:
        return 0.0
    hits = 0
    for chunk in range(0, len(q), 512):
        d2 = ((q[chunk:chunk + 512, None, :] - p3[None, :, :]) ** 2).sum(axis=2)
        hits += int(np.count_nonzero(d2.min(axis=1) <= 4.0))
    return hits / len(q)


def median_times(fs, runs):
    """Runs the callables in turn, `runs` rounds, and returns each one's median time and last output."""
    times = [[] for _ in fs]
    outs = [None] * len(fs)
    for _ in range(runs):
        for i, f in enumerate(fs):
            t = time.perf_counter()
            outs[i] = f()
            times[i].append(time.perf_counter() - t)
    return [(sorted(t)[len(t) // 2], o) for t, o in zip(times, outs)]


def tuned_opencv(cv2, image, count):
    """OpenCV's SIFT with the contrast threshold lowered until it finds at least `count` keypoints on `image`,
    and capped at `count`, so that both extractors describe the same number."""
    lo, hi = 1e-4, 0.04  # hi is OpenCV's default
    if len(cv2.SIFT_create(contrastThreshold=hi).detect(image, None)) < count:
        for _ in range(14):
            mid = (lo * hi) ** 0.5
            if len(cv2.SIFT_create(contrastThreshold=mid).detect(image, None)) >= count:
                lo = mid
            else:
                hi = mid
        hi = lo
    return cv2.SIFT_create(nfeatures=count, contrastThreshold=hi)


def measure(runs, threads):
    import cv2
    import numpy as np
    import orvane.sift as sift
    if threads:
        cv2.setNumThreads(threads)
    g1, g3 = load_grey("graf1.png"), load_grey("graf3.png")
    h = load_homography()
    ours1 = sift.extract_sift(g1)  # warm-up, and the keypoint count OpenCV is tuned to
    cv = cv2.SIFT_create(nfeatures=8192)
    tuned = tuned_opencv(cv2, g1, len(ours1[0]))
    (ours_t, ours1), (cv_t, cv1), (tuned_t, tuned1) = median_times(
        [lambda: sift.extract_sift(g1), lambda: cv.detectAndCompute(g1, None),
         lambda: tuned.detectAndCompute(g1, None)], runs)
    ours3 = sift.extract_sift(g3)
    cv3 = cv.detectAndCompute(g3, None)
    tuned3 = tuned.detectAndCompute(g3, None)
    # H1to3p maps pixel indices (top-left centre at 0), as OpenCV reports them; ours put that centre at 0.5.
    op1 = ours1[0].astype(np.float64) - 0.5
    op3 = ours3[0].astype(np.float64) - 0.5

    def cv_rep(a, b):
        return repeatability(np.array([k.pt for k in a[0]]), np.array([k.pt for k in b[0]]), h, g3.shape)

    return {
        "ours": (len(ours1[0]), ours_t, repeatability(op1, op3, h, g3.shape)),
        "opencv": (len(cv1[0]), cv_t, cv_rep(cv1, cv3)),
        "opencv_tuned": (len(tuned1[0]), tuned_t, cv_rep(tuned1, tuned3)),
        "load": os.getloadavg()[0],
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--child", type=int, help="the number of CPUs the child is pinned to")
    args = parser.parse_args()
    if args.child is not None:
        print(json.dumps(measure(args.runs, args.child)))
        return
    ensure_anchors()
    n_all = cpu_mask.count()
    setups = [("one core", 1)]
    if n_all > 8:
        setups.append(("eight cores", 8))
    setups.append((f"all {n_all} cores of the mask", n_all))
    for label, child in setups:
        prefix = ["taskset", "-c", cpu_mask.taskset_list(child)]
        out = subprocess.run(prefix + [sys.executable, __file__, "--child", str(child), "--runs", str(args.runs)],
                             capture_output=True, text=True, check=True).stdout
        r = json.loads(out)
        print(f"{label}, taskset -c {prefix[2]} (load average {r['load']:.1f}):")

        for name in ("ours", "opencv", "opencv_tuned"):
            n, t, rep = r[name]
            print(f"  {name:12s} features {n:5d}  time {t * 1000:8.1f} ms  {n / t:9.0f} features/s  "
                  f"repeatability {rep:.3f}")
        for name in ("opencv", "opencv_tuned"):
            print(f"  time ratio ours/{name} {r['ours'][1] / r[name][1]:.2f}")


if __name__ == "__main__":
    main()

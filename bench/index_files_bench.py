#!/usr/bin/python3
"""Index files: our SIFT index and cluster-patch file over a synthetic capture of 200 images of 20,000
features each, beside FLANN's C++ KD-tree index (4 trees) built on the same uint8 descriptors.

    /usr/bin/python3 bench/index_files_bench.py [--exe build/bench/index_files_bench] [--images 200]
        [--features 20000]

The executable writes the capture (photographs and .sift files) and the corpus's descriptors into a
temporary folder, builds both files and reports its times and the peak memory the builds added to it
(each phase's time and peak resident size go to standard error); then, where it was built with FLANN's
headers (bench/install_anchors), it builds FLANN's index over the same uint8 descriptors. FLANN's build
has no threads of its own, so it is one thread at any thread count; run the bench under `taskset -c`
with one core and with all to compare both ways. Without FLANN the anchor is cv2.flann_Index over
float32 (which FLANN's Python binding needs; bench/install_opencv_anchor python3-opencv), and without
either only our side is reported.
Goals: the SIFT index built at least as fast as the anchor (time ratio = anchor / ours, at least 1), and
the peak at most 1.25 x corpus plus pyramids (memory ratio = peak / that budget, at most 1). The corpus
is the descriptors, their origins and their keypoint geometry.
"""

import argparse
import json
import subprocess
import sys
import tempfile
import time

import numpy as np


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", default="build/bench/index_files_bench")
    parser.add_argument("--images", type=int, default=200)
    parser.add_argument("--features", type=int, default=20000)
    parser.add_argument("--landmarks", type=int, default=500)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="index-files-bench-") as tmp:
        run = subprocess.run([args.exe, tmp, str(args.images), str(args.features), str(args.landmarks)],
                             check=True, capture_output=True, text=True)
        ours = json.loads(run.stdout.strip().splitlines()[-1])
        sys.stderr.write(run.stderr)  # each phase's time and peak resident size
        descriptors = np.fromfile(f"{tmp}/descriptors.u8", dtype=np.uint8).reshape(-1, 128)
    anchor, anchor_name = ours.get("flann_uint8_seconds"), "flann_cpp_uint8_kdtree4"
    if anchor is None:
        print("FLANN's headers were not found when the bench was built (bench/install_anchors); "
              "trying cv2.flann_Index over float32", file=sys.stderr)
        anchor_name = "cv2_flann_float32_kdtree4"
        try:
            import cv2
        except ImportError:
            print("cv2 is not installed either (bench/install_opencv_anchor python3-opencv); our side only",
                  file=sys.stderr)
            cv2 = None
        if cv2 is not None:
            data = descriptors.astype(np.float32)
            start = time.perf_counter()
            index = cv2.flann_Index(data, dict(algorithm=1, trees=4))
            anchor = time.perf_counter() - start
            del index, data
    added = ours["peak_bytes"] - ours["baseline_bytes"]
    budget = 1.25 * ours["corpus_bytes"] + ours["pyramid_bytes"]
    report = {
        "images": ours["images"],
        "descriptors": ours["descriptors"],
        "clusters": ours["clusters"],
        "members": ours["members"],
        "sift_index_seconds": ours["sift_seconds"],
        "cluster_patches_seconds": ours["cluster_seconds"],
        "threads": ours["threads"],
        "sift_index_forest_seconds": ours["forest_seconds"],
        "anchor": anchor_name if anchor is not None else None,
        "anchor_seconds": anchor,
        "time_ratio_anchor_over_ours": None if anchor is None else anchor / ours["sift_seconds"],
        "time_ratio_anchor_over_our_forest": None if anchor is None else anchor / ours["forest_seconds"],
        "peak_added_mib": added / 2**20,
        "sift_index_peak_added_mib": (ours["sift_peak_bytes"] - ours["baseline_bytes"]) / 2**20,
        "corpus_mib": ours["corpus_bytes"] / 2**20,
        "pyramids_mib": ours["pyramid_bytes"] / 2**20,
        "memory_ratio_peak_over_budget": added / budget,
        "sift_index_memory_ratio_over_budget": (ours["sift_peak_bytes"] - ours["baseline_bytes"]) / budget,
    }
    print(json.dumps(report, indent=2))


if __name__ == "__main__":
    main()

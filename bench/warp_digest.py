#!/usr/bin/python3
"""One digest over a spherical tile rig's warps, to show that a change to their code leaves every bit as it was.

    PYTHONPATH=build/python taskset -c 7 /usr/bin/python3 bench/warp_digest.py

Four rigs (one of 12 tiles), seven destination cameras (centred and off-centre pinholes with widths that are not a multiple
of four, a simple pinhole, OPENCV, a fisheye, the rig's own tile camera) and four rotations; for each the
from-atlas map, a byte atlas remapped through it, the to-atlas map and resample_atlas with k = 1 and 3.
Run it under one, two and six CPUs (the pool follows the affinity mask): the digest must not move.
"""

import hashlib

import numpy as np

from orvane import _orvane

sp = _orvane.spherical
geo = _orvane.geometry


def pin(f, cx, cy):
    return {"focal_length_x": f, "focal_length_y": f, "principal_point_x": cx, "principal_point_y": cy}


def rigs():
    out = []
    for n, arc, seed, patch in ((300, 0.004, 1, 32), (40, 0.05, 3, None), (1000, 0.01, 2, 12), (12, 0.05, 3, 9)):
        r = sp.SphericalTileRig(n, arc, seed=seed)
        if patch:
            r.set_patch_size(patch)
        out.append(r)
    return out


def cameras(r):
    return [
        geo.CameraIntrinsics("PINHOLE", 1920, 1080, pin(1000.0, 960.0, 540.0)),
        geo.CameraIntrinsics("PINHOLE", 643, 479, pin(410.0, 300.3, 250.1)),
        geo.CameraIntrinsics("PINHOLE", 642, 481, pin(350.0, 321.0, 240.5)),
        geo.CameraIntrinsics("SIMPLE_PINHOLE", 517, 389, {"focal_length": 260.0, "principal_point_x": 258.5,
                                                          "principal_point_y": 194.5}),
        geo.CameraIntrinsics("OPENCV", 641, 480, dict(pin(420.0, 320.5, 240.0), radial_distortion_k1=-0.1,
                                                      radial_distortion_k2=0.01, tangential_distortion_p1=0.001,
                                                      tangential_distortion_p2=-0.0005)),
        geo.CameraIntrinsics("EQUIDISTANT_FISHEYE", 401, 300, {"focal_length": 120.0, "principal_point_x": 200.5,
                                                               "principal_point_y": 150.0}),
        r.tile_camera(),
    ]


def rotations():
    rng = np.random.default_rng(11)
    qs = [geo.RotQuaternion.identity(), geo.RotQuaternion.from_axis_angle([0.0, 0.0, 1.0], np.pi / 2)]
    for _ in range(2):
        qs.append(geo.RotQuaternion.from_axis_angle(rng.normal(size=3), float(rng.uniform(0, np.pi))))
    return qs


def main():
    h = hashlib.sha256()
    rng = np.random.default_rng(5)
    count = 0
    for r in rigs():
        w, hh = r.atlas_size
        byte_atlas = rng.integers(0, 256, (hh, w, 3), dtype=np.uint8)
        float_atlas = rng.uniform(0, 1, (hh, w, 2)).astype(np.float32)
        float_atlas[:r.patch_size, :r.patch_size] = np.nan  # tile 0 has no data
        for cam in cameras(r):
            for q in rotations():
                m = r.warp_from_atlas_with_rotation(cam, q)
                # Remapped before its coordinates are read, and again after.
                seen = m.remap_bilinear(byte_atlas)
                for a in m.to_numpy():
                    h.update(np.ascontiguousarray(a, np.float32).tobytes())
                h.update(np.ascontiguousarray(seen).tobytes())
                if not np.array_equal(seen, m.remap_bilinear(byte_atlas)):
                    raise SystemExit("a second remap through one map gave other bytes")
                for a in r.warp_to_atlas_with_rotation(cam, q.inverse()).to_numpy():
                    h.update(np.ascontiguousarray(a, np.float32).tobytes())
                if cam.width * cam.height <= 700 * 500:
                    for k in (1, 3):
                        h.update(np.ascontiguousarray(r.resample_atlas(float_atlas, cam, q, k), np.float32).tobytes())
                count += 1
    print(f"{count} rig x camera x rotation cases: {h.hexdigest()}")


if __name__ == "__main__":
    main()

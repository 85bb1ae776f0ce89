"""Ten 480 x 360 views (or as many as asked, at the camera's size) of a small textured scene, ray cast with
NumPy: a back wall and a floor far apart, a slanted panel and three boxes between them, all covered in seeded
noise and blobs at several scales, seen by canonical cameras (looking along -Z) on an arc. The photographs are
written as PNG files by a small encoder that uses every PNG row filter, so that a reader is exercised on all of
them. Surfaces may also be cut from photographs, and a scene rendered through any lens (`render_scene_to`)."""

import concurrent.futures
import fcntl
import os
import shutil
import struct
import zlib

import numpy as np

WIDTH, HEIGHT, FOCAL = 480, 360, 420.0
N_VIEWS = 10


def _blur(a, sigma):
    fy = np.fft.fftfreq(a.shape[0])[:, None]
    fx = np.fft.rfftfreq(a.shape[1])[None, :]
    return np.fft.irfft2(np.fft.rfft2(a) * np.exp(-2 * (np.pi * sigma) ** 2 * (fx ** 2 + fy ** 2)), s=a.shape)


def _texture(rng, h, w):
    """Noise at four scales plus soft-edged bright and dark discs, tinted; values in 0..1."""
    grey = np.zeros((h, w))
    for sigma, weight in ((1.5, 0.5), (4.0, 1.0), (10.0, 1.0), (25.0, 0.6)):
        noise = _blur(rng.standard_normal((h, w)), sigma)
        grey += weight * noise / noise.std()
    for _ in range(h * w // 900):
        cx, cy, r = rng.uniform(0, w), rng.uniform(0, h), rng.uniform(2.5, 14)
        y0, y1 = int(max(cy - r - 3, 0)), int(min(cy + r + 3, h))
        x0, x1 = int(max(cx - r - 3, 0)), int(min(cx + r + 3, w))
        yy, xx = np.mgrid[y0:y1, x0:x1]
        grey[y0:y1, x0:x1] += rng.choice([-2.5, 2.5]) * np.clip(r + 1 - np.hypot(xx - cx, yy - cy), 0, 1.5) / 1.5
    grey = (grey - grey.min()) / (grey.max() - grey.min())
    return grey[:, :, None] * rng.uniform(0.6, 1.0, 3)


def _quad(rng, p0, e1, e2, texels_per_unit=64, texture=_texture):
    p0, e1, e2 = (np.asarray(v, float) for v in (p0, e1, e2))
    e2 = e2 - (e2 @ e1) / (e1 @ e1) * e1    # texture coordinates are projections on the edges: keep them square
    h = max(8, int(np.linalg.norm(e2) * texels_per_unit))
    w = max(8, int(np.linalg.norm(e1) * texels_per_unit))
    n = np.cross(e1, e2)
    # Rows: the normal, then the edges scaled so that a hit's texture coordinates are plain dot products.
    return dict(p0=p0, frame=np.array([n, e1 / (e1 @ e1), e2 / (e2 @ e2)]), tex=texture(rng, h, w))


def _box(rng, centre, size, yaw, texture=_texture):
    c, s = np.cos(yaw), np.sin(yaw)
    ax, ay, az = np.array([c, 0, -s]) * size[0], np.array([0.0, 1, 0]) * size[1], np.array([s, 0, c]) * size[2]
    o = np.asarray(centre) - (ax + ay + az) / 2
    return [_quad(rng, p, a, b, texture=texture) for p, a, b in ((o, ax, ay), (o + az, ax, ay), (o, ay, az), (o + ax, ay, az),
                                                (o + ay, ax, az))]


def _look_at(centre, target, roll):
    back = (centre - target) / np.linalg.norm(centre - target)
    right = np.cross([0.0, 1.0, 0.0], back)
    right /= np.linalg.norm(right)
    up = np.cross(back, right)
    c, s = np.cos(roll), np.sin(roll)
    return np.array([c * right + s * up, -s * right + c * up, back])    # world-to-camera rotation


def _bilinear(tex, s, t):
    h, w = tex.shape[:2]
    x = np.clip(s * w - 0.5, 0, w - 1.001)
    y = np.clip(t * h - 0.5, 0, h - 1.001)
    x0, y0 = x.astype(int), y.astype(int)
    fx, fy = (x - x0)[:, None], (y - y0)[:, None]
    return ((tex[y0, x0] * (1 - fx) + tex[y0, x0 + 1] * fx) * (1 - fy)
            + (tex[y0 + 1, x0] * (1 - fx) + tex[y0 + 1, x0 + 1] * fx) * fy)


class Scene:
    """The surfaces, the cameras (world-to-camera rotations and centres) and a renderer."""

    def __init__(self, seed=7, n_views=N_VIEWS, texture=None, track=1.0):
        """`texture` (rng, h, w) -> (h, w, 3) values in 0..1 covers each surface; seeded noise by default.
        `track` scales the cameras' arc about its middle (0.1: a tenth as long, with a tenth of the parallax)."""
        texture = texture or _texture
        rng = np.random.default_rng(seed)
        self.quads = [_quad(rng, [-10, -2, -7], [20, 0, 0], [0, 10, 0], 40, texture),      # back wall
                      _quad(rng, [-10, -2, -7], [20, 0, 0], [0, 0, 13], 40, texture),      # floor
                      _quad(rng, [-1.0, 1.2, -5.0], [2.5, 0.3, 0.8], [0.0, 1.6, 0.2], texture=texture)]
        self.quads += _box(rng, [-1.6, -1.2, -3.6], [1.6, 1.6, 1.6], 0.45, texture)
        self.quads += _box(rng, [1.7, -1.0, -2.2], [1.2, 2.0, 1.2], -0.3, texture)
        self.quads += _box(rng, [0.2, -1.6, -1.0], [0.8, 0.8, 0.8], 0.9, texture)
        xs = np.linspace(-2.4, 2.4, n_views)
        self.centres = np.column_stack([xs, 0.4 + rng.uniform(-0.3, 0.3, n_views),
                                        4.0 + rng.uniform(-0.4, 0.4, n_views)])
        if track != 1.0:
            self.centres = self.centres.mean(axis=0) + track * (self.centres - self.centres.mean(axis=0))
        self.rotations = np.array([_look_at(c, np.array([0.3 * x, -0.6, -3.0]) + rng.uniform(-0.2, 0.2, 3),
                                            rng.uniform(-0.1, 0.1)) for c, x in zip(self.centres, xs)])
        # What the reconstruction is measured against: the cameras and everything standing between them and
        # the back wall (the panel and the boxes), as the diagonal of their bounding box.
        corners = [q["p0"] for q in self.quads[2:]] + list(self.centres)
        self.size = float(np.linalg.norm(np.ptp(np.array(corners), axis=0)))

    def render(self, camera, k, supersampling=2):
        """View k as (H, W, 3) uint8 at the camera's size: each pixel the mean of supersampling² rays
        through it."""
        ss, rot, centre = supersampling, self.rotations[k], self.centres[k]
        width, height = camera.width, camera.height
        u, v = np.meshgrid((np.arange(width * ss) + 0.5) / ss, (np.arange(height * ss) + 0.5) / ss)
        rays = camera.pixel_to_ray_batch(np.column_stack([u.ravel(), v.ravel()]))
        dirs = (rays @ rot).reshape(height * ss, width * ss, 3)
        nearest = np.full(dirs.shape[:2], np.inf)
        owner = np.full(dirs.shape[:2], -1)
        coords = np.zeros(dirs.shape[:2] + (2,))
        windows = []
        for n, q in enumerate(self.quads):
            window = self._window(camera, rot, centre, q, ss)
            windows.append(window)
            d = dirs[window]
            along = d @ q["frame"].T
            offset = q["frame"] @ (centre - q["p0"])
            # Rays parallel to the quad, or none (a fisheye's dark corners), hit nothing: NaN and inf fail `hit`.
            with np.errstate(divide="ignore", invalid="ignore"):
                depth = -offset[0] / along[..., 0]
                st = offset[1:] + depth[..., None] * along[..., 1:]
            hit = (depth > 0) & (depth < nearest[window]) & np.all((st >= 0) & (st <= 1), axis=-1)
            nearest[window][hit], owner[window][hit], coords[window][hit] = depth[hit], n, st[hit]
        colour = np.zeros(dirs.shape[:2] + (3,))
        for n, (q, window) in enumerate(zip(self.quads, windows)):
            mine = owner[window] == n
            st = coords[window][mine]
            colour[window][mine] = _bilinear(q["tex"], st[:, 0], st[:, 1])
        image = colour.reshape(height, ss, width, ss, 3).mean(axis=(1, 3))
        return np.clip(20 + 215 * image, 0, 255).round().astype(np.uint8)

    @staticmethod
    def _window(camera, rot, centre, q, ss):
        """The sample rows and columns a quad can cover: the box around its projected corners, or the whole
        image when a corner does not project."""
        e1, e2 = (q["frame"][i] / (q["frame"][i] @ q["frame"][i]) for i in (1, 2))
        # Points along the edges, not only the corners: a distorting lens bows the edges out of the corners' box.
        s = np.linspace(0.0, 1.0, 17)
        st = np.concatenate([np.column_stack([s, np.zeros_like(s)]), np.column_stack([s, np.ones_like(s)]),
                             np.column_stack([np.zeros_like(s), s]), np.column_stack([np.ones_like(s), s])])
        edges = q["p0"] + st @ np.array([e1, e2])
        pixels = camera.ray_to_pixel_batch((edges - centre) @ rot.T)
        if not np.isfinite(pixels).all():
            return np.s_[:, :]
        lo = np.floor(pixels.min(axis=0) * ss).astype(int) - 2
        hi = np.ceil(pixels.max(axis=0) * ss).astype(int) + 2
        return np.s_[max(lo[1], 0):max(hi[1], 0), max(lo[0], 0):max(hi[0], 0)]


class FarWall(Scene):
    """A capture with little parallax: a textured wall `distance` units away, mostly planar (two shallow slabs
    stand out of it by 2 % and 3 % of the distance; `slabs` False leaves the plane alone), seen by cameras
    spread over `spread` units side by side, each looking at the wall near its middle. With `spread` 0 every
    camera stands at the origin and only turns (the views share one centre and the points have no depth).
    `boxes` (up to 6) stand that many boxes of 4 x 3 units out of the wall by 1.5 to 4 units, across its
    middle. `texels_per_unit` sets the wall's texture resolution: the default suits views of 480 x 360 at a focal of
    420 px."""

    def __init__(self, seed=5, n_views=20, texture=None, distance=40.0, spread=4.0, texels_per_unit=16,
                 slabs=True, boxes=0):
        texture = texture or _texture
        rng = np.random.default_rng(seed)
        d, t = distance, texels_per_unit
        self.quads = [_quad(rng, [-34, -26, -d], [68, 0, 0], [0, 52, 0], t, texture)]
        if slabs:
            self.quads += _box(rng, [-8.0, 4.0, -d + 0.6], [10.0, 6.0, 1.2], 0.0, texture)[1:]
            self.quads += _box(rng, [9.0, -6.0, -d + 0.4], [8.0, 5.0, 0.8], 0.0, texture)[1:]
        for k, h in enumerate(np.linspace(1.5, 4.0, 6)[:boxes]):     # the wall face of each box left out
            self.quads += _box(rng, [-10.0 + 10.0 * (k % 3), -5.0 + 10.0 * (k // 3), -d + h / 2],
                               [4.0, 3.0, h], 0.0, texture)[1:]
        xs = np.linspace(-spread / 2, spread / 2, n_views)
        jitter = min(spread / 8, 0.3)
        self.centres = np.column_stack([xs, rng.uniform(-jitter, jitter, n_views),
                                        rng.uniform(-jitter, jitter, n_views)])
        aims = np.column_stack([2.0 * xs + rng.uniform(-1.5, 1.5, n_views), rng.uniform(-1.5, 1.5, n_views),
                                np.full(n_views, -d)])
        if not spread:          # turning on the spot: the views aim across the wall instead
            aims[:, 0] = np.linspace(-8.0, 8.0, n_views)
        self.rotations = np.array([_look_at(c, a, rng.uniform(-0.05, 0.05)) for c, a in zip(self.centres, aims)])
        # Centre errors are measured against the cameras' spread: the wall is far beyond it.
        self.size = float(np.linalg.norm(np.ptp(self.centres, axis=0))) or 1.0


class Turn(Scene):
    """A panorama: the test scene with a wall on either side, seen from one centre by views that turn about the
    vertical from -`yaw_deg` to `yaw_deg` (the views share their centre and the points have no depth). With
    `moved`, one taken by hand: each centre moved by up to that many units along each axis (the points are 4
    to 11 units away)."""

    def __init__(self, seed=7, n_views=N_VIEWS, texture=None, yaw_deg=60.0, moved=0.0):
        super().__init__(seed, n_views, texture)
        rng = np.random.default_rng(seed + 1)
        texture = texture or _texture
        self.quads += [_quad(rng, [x, -2, -7], [0, 0, 13], [0, 10, 0], 40, texture) for x in (-10.0, 10.0)]
        centre = np.array([0.0, 0.4, 4.0])
        self.centres = np.tile(centre, (n_views, 1))
        yaws = np.radians(np.linspace(-yaw_deg, yaw_deg, n_views))
        self.rotations = np.array([_look_at(centre, centre + [np.sin(a), -0.15 + rng.uniform(-0.03, 0.03),
                                                              -np.cos(a)], rng.uniform(-0.05, 0.05)) for a in yaws])
        if moved:
            jitter = np.random.default_rng(seed + 3).uniform(-1.0, 1.0, self.centres.shape)
            self.centres = self.centres + jitter * moved
        self.size = 1.0         # centres that should coincide: their spread is measured as it is


def pose_errors(scene, quaternions, translations):
    """Per view, the rotation error in degrees and the centre error as a fraction of the scene's size, after the
    similarity that best maps the reconstruction (world-to-camera (W, X, Y, Z) quaternions and translations,
    one per rendered view) onto the rendered cameras. The similarity's rotation is the chordal mean of the
    per-view rotation differences (centres on an arc fix it poorly); scale and shift are then the
    least-squares fit of the centres."""
    r = rotation_matrices(quaternions)
    centres = np.einsum("nji,nj->ni", r, -np.asarray(translations))
    u, _, vt = np.linalg.svd(sum(truth.T @ mine for truth, mine in zip(scene.rotations, r)))
    turn = u @ np.diag([1.0, 1.0, np.linalg.det(u @ vt)]) @ vt
    mine = centres @ turn.T
    a, b = mine - mine.mean(axis=0), scene.centres - scene.centres.mean(axis=0)
    scale = (a * b).sum() / (a * a).sum()
    cosines = np.array([(np.trace(m @ turn.T @ t.T) - 1) / 2 for m, t in zip(r, scene.rotations)])
    return np.degrees(np.arccos(np.clip(cosines, -1.0, 1.0))), np.linalg.norm(scale * a - b, axis=1) / scene.size


def relative_pose_errors(scene, quaternions, translations):
    """Over every pair of views (i, j), the angle in degrees between the reconstruction's relative rotation
    R_i·R_jᵀ and the rendered one, and between the directions of their relative translations (camera j's
    centre seen from camera i, t_i − R_i·R_jᵀ·t_j): measures that need no alignment, as image-matching
    benchmarks take them. `quaternions` and `translations` are world-to-camera, one per rendered view."""
    mine = rotation_matrices(quaternions)
    truth = np.asarray(scene.rotations)
    true_t = -np.einsum("nij,nj->ni", truth, scene.centres)
    i, j = np.triu_indices(len(mine), 1)

    def direction(r, t):
        shift = t[i] - np.einsum("nij,nj->ni", r[i] @ np.transpose(r[j], (0, 2, 1)), t[j])
        return shift / np.linalg.norm(shift, axis=1, keepdims=True)

    cosines = np.einsum("ni,ni->n", direction(mine, np.asarray(translations, float)), direction(truth, true_t))
    return relative_rotation_errors(mine, truth), np.degrees(np.arccos(np.clip(cosines, -1.0, 1.0)))


def relative_rotation_errors(mine, truth):
    """Over every pair of views (i, j), i < j in the order of np.triu_indices: the angle in degrees between
    the relative rotations R_i·R_jᵀ of two stacks of rotation matrices, one matrix per view."""
    i, j = np.triu_indices(len(mine), 1)
    relative_mine = mine[i] @ np.transpose(mine[j], (0, 2, 1))
    relative_truth = truth[i] @ np.transpose(truth[j], (0, 2, 1))
    cosines = (np.einsum("nij,nij->n", relative_mine, relative_truth) - 1) / 2    # trace(A·Bᵀ) = sum of A∘B
    return np.degrees(np.arccos(np.clip(cosines, -1.0, 1.0)))


def rotation_matrices(quaternions):
    """The rotation matrix of each (W, X, Y, Z) quaternion, normalised first."""
    return np.array([_rotation_matrix(q) for q in quaternions])


def _rotation_matrix(q):
    w, x, y, z = np.asarray(q, float) / np.linalg.norm(q)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


def write_png(path, image):
    """8-bit RGB PNG using every row filter: None, Sub and Up in turn, and Average and Paeth on a few rows
    (a reader decodes those two byte by byte)."""
    image = np.ascontiguousarray(image, np.uint8)
    h, w, bpp = image.shape
    rows = image.reshape(h, w * bpp).astype(np.int16)
    out = []
    for y in range(h):
        x = rows[y]
        up = rows[y - 1] if y else np.zeros_like(x)
        left = np.concatenate([np.zeros(bpp, np.int16), x[:-bpp]])
        upleft = np.concatenate([np.zeros(bpp, np.int16), up[:-bpp]])
        kind = {3: 3, 4: 4}.get(y % 45, y % 3)
        if kind == 0:
            pred = np.zeros_like(x)
        elif kind == 1:
            pred = left
        elif kind == 2:
            pred = up
        elif kind == 3:
            pred = (left + up) // 2
        else:
            p = left + up - upleft
            pa, pb, pc = np.abs(p - left), np.abs(p - up), np.abs(p - upleft)
            pred = np.where((pa <= pb) & (pa <= pc), left, np.where(pb <= pc, up, upleft))
        out.append(bytes([kind]) + ((x - pred) % 256).astype(np.uint8).tobytes())

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(b"".join(out), 6)) + chunk(b"IEND", b""))


def render_to(directory, camera, n_views=N_VIEWS, seed=7):
    """Renders every view into `directory` as view_00.png ...; returns the scene and the image arrays.
    Another seed or view count gives other textures and other cameras on the same arc."""
    scene = Scene(seed, n_views)
    return scene, render_scene_to(directory, camera, scene)


def render_threads():
    """Threads for a render: the CPUs of the affinity mask, shared among the session's pytest-xdist workers. Each
    thread holds a view's samples, up to 1 GB at 1024 x 768; a thread per CPU in every worker ran out of memory."""
    workers = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1"))
    return max(1, len(os.sched_getaffinity(0)) // workers)


def render_scene_to(directory, camera, scene, workers=None):
    """Renders every view of `scene` through `camera` (any lens model: the rays come from its unprojection, so a
    SIMPLE_RADIAL camera gives distorted photographs; a list gives each view its own camera) into `directory` as
    view_00.png ...; returns the arrays."""
    views = len(scene.centres)
    cameras = camera if isinstance(camera, (list, tuple)) else [camera] * views
    with concurrent.futures.ThreadPoolExecutor(min(views, workers or render_threads())) as pool:
        images = list(pool.map(lambda k: scene.render(cameras[k], k), range(views)))
    for k, image in enumerate(images):
        write_png(os.path.join(directory, f"view_{k:02d}.png"), image)
    return images


def write_within_circle(directory, images, share=0.75):
    """The views black outside a circle of `share` of the half diagonal about the image centre, as a lens's
    image circle leaves them, into `directory` (made) as view_00.png ...; returns the mask of the black pixels."""
    h, w = images[0].shape[:2]
    y, x = np.mgrid[0:h, 0:w]
    outside = np.hypot(x + 0.5 - w / 2, y + 0.5 - h / 2) > share * np.hypot(w / 2, h / 2)
    os.makedirs(directory, exist_ok=True)
    for k, image in enumerate(images):
        write_png(os.path.join(directory, f"view_{k:02d}.png"), np.where(outside[..., None], 0, image))
    return outside


def render_once(tmp_path_factory, name, camera, scene):
    """(folder, arrays): `scene` rendered through `camera` into a folder made once per test session. Under
    pytest-xdist the workers share it: the first to ask renders it, the others wait for it and read its PNG
    files back, which hold the same pixels; each test module that asks gets the same folder."""
    if os.environ.get("PYTEST_XDIST_WORKER") is None:
        folder = tmp_path_factory.mktemp(name)
        return folder, render_scene_to(str(folder), camera, scene)
    root = tmp_path_factory.getbasetemp().parent          # the session's folder, above each worker's own
    folder, done = root / name, root / f"{name}.done"
    with open(root / f"{name}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)                  # released when the file closes
        if not done.exists():
            shutil.rmtree(folder, ignore_errors=True)     # what a worker that died while rendering left
            folder.mkdir()
            images = render_scene_to(str(folder), camera, scene)
            done.touch()
            return folder, images
    from PIL import Image

    def read(k):
        with Image.open(folder / f"view_{k:02d}.png") as im:
            return np.array(im.convert("RGB"))
    return folder, [read(k) for k in range(len(scene.centres))]


def photo_texture(photos):
    """A texture for `Scene` cut from photographs, (H, W, 3) uint8 arrays taken in turn: a random crop of the
    surface's aspect, resized to its texels with Pillow and tinted a little."""
    from PIL import Image

    turn = iter(range(1 << 30))

    def texture(rng, h, w):
        photo = photos[next(turn) % len(photos)]
        ph, pw = photo.shape[:2]
        scale = min(ph / h, pw / w) * rng.uniform(0.7, 1.0)
        ch, cw = max(int(h * scale), 8), max(int(w * scale), 8)
        y0, x0 = rng.integers(0, ph - ch + 1), rng.integers(0, pw - cw + 1)
        crop = Image.fromarray(np.ascontiguousarray(photo[y0:y0 + ch, x0:x0 + cw]))
        resized = np.asarray(crop.resize((w, h), Image.BICUBIC), np.float64) / 255.0
        return resized * rng.uniform(0.8, 1.0, 3)

    return texture

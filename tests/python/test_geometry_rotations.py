"""RotQuaternion, RigidTransform and Se3Transform of orvane.geometry."""

import math

import numpy as np
import pytest

import orvane.geometry as g
from doc_opening import opening
from argument_notes import noted

RQ = g.RotQuaternion
RT = g.RigidTransform
SE = g.Se3Transform
ID_REPR = "RotQuaternion(w=1.000000, x=0.000000, y=0.000000, z=0.000000)"


def wxyz(q):
    return [q.w, q.x, q.y, q.z]


def axis_angle_matrix(axis, angle):
    a = np.asarray(axis, dtype=float) / np.linalg.norm(axis)
    k = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
    return np.eye(3) + math.sin(angle) * k + (1 - math.cos(angle)) * k @ k


def raises(exc, message, call):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message
    return info


# --- RotQuaternion ---------------------------------------------------------------------------------

def test_constructor_normalises_and_reprs():
    q = RQ(2, 0, 0, 0)
    assert q.w == 1.0 and q == RQ.identity()
    assert repr(RQ.identity()) == ID_REPR
    z = RQ(0, 0, 0, 0)
    assert all(math.isnan(c) for c in wxyz(z))
    assert repr(z) == "RotQuaternion(w=NaN, x=NaN, y=NaN, z=NaN)"
    assert repr(RQ.from_rotation_matrix(np.diag([1.0, 1.0, 1.0]) * 0 + np.eye(3))) == ID_REPR
    tiny = RQ.from_wxyz_array([1.0, 1e-7, -0.0, 0.0])
    assert repr(tiny).startswith("RotQuaternion(w=1.000000, x=0.000000, y=-0.000000,")


def test_component_docstrings():
    assert opening(RQ.w) == "The scalar (w) component."
    assert opening(RQ.z) == "The third imaginary (z) component."
    with pytest.raises(AttributeError):
        RQ.identity().w = 2.0


@pytest.mark.parametrize("a,b,equal", [
    ((1, 0, 0, 0), (-1, 0, 0, 0), True),
    ((0.6, 0.8, 0, 0), (-0.6, -0.8, 0, 0), True),
    ((1, 0, 0, 0), (0, 1, 0, 0), False),
])
def test_equality_treats_q_and_minus_q_alike(a, b, equal):
    qa, qb = RQ.from_wxyz_array(a), RQ.from_wxyz_array(b)
    assert (qa == qb) is equal and (qa != qb) is (not equal)


def test_equality_tolerance_is_strict_1e_12():
    base = RQ.identity()
    close = RQ.from_rotation_matrix(np.eye(3))  # exactly identity
    assert base == close
    # Not normalised by from_rotation_matrix: scaled matrices shift w directly.
    assert RQ.from_rotation_matrix(np.eye(3) * (1 + 1.5e-12)) == base
    assert RQ.from_rotation_matrix(np.eye(3) * (1 + 4e-12)) != base


def test_from_axis_angle_cases():
    q = RQ.from_axis_angle([0, 0, 1], 3 * math.pi / 2)
    assert q.angle() == pytest.approx(math.pi / 2)
    assert RQ.from_axis_angle([0, 0, 2], 0.7) == RQ.from_axis_angle((0, 0, 1), 0.7)
    raises(ValueError, "axis vector must be non-zero", lambda: RQ.from_axis_angle([0, 0, 0], 1.0))
    raises(ValueError, "axis vector must be non-zero", lambda: RQ.from_axis_angle([1e-13, 0, 0], 1.0))
    RQ.from_axis_angle([1e-12, 0, 0], 1.0)
    raises(ValueError, "expected axis of length 3", lambda: RQ.from_axis_angle([0, 1], 1.0))
    raises(TypeError, "expected a list, tuple, or 1D numpy array of floats", lambda: RQ.from_axis_angle("abc", 1.0))
    info = raises(TypeError, "must be real number, not str", lambda: RQ.from_axis_angle("abc", "x"))
    assert info.value.__notes__ == ["while processing 'angle_rad'"]


@pytest.mark.parametrize("axis,angle", [([1, 0, 0], 0.3), ([0, 1, 0], -2.0), ([1, 2, 3], 1.1), ([0, -1, 1], 3.0)])
def test_matrix_round_trip_and_independent_rodrigues(axis, angle):
    q = RQ.from_axis_angle(axis, angle)
    m = q.to_rotation_matrix()
    assert m.shape == (3, 3) and m.dtype == np.float64 and m.flags.c_contiguous
    np.testing.assert_allclose(m, axis_angle_matrix(axis, angle), atol=1e-14)
    back = RQ.from_rotation_matrix(m)
    assert back == q
    # Fortran-ordered and transposed views are read by logical index.
    assert RQ.from_rotation_matrix(np.asfortranarray(m)) == q
    assert RQ.from_rotation_matrix(np.ascontiguousarray(m.T).T) == q
    assert RQ.from_rotation_matrix(np.ascontiguousarray(m.T)) == q.inverse()


def test_from_rotation_matrix_refusals_and_degenerate_input():
    assert wxyz(RQ.from_rotation_matrix(np.zeros((3, 3)))) == [0.0, 0.0, 0.0, 0.5]
    info = raises(TypeError, "'ndarray' object is not an instance of 'ndarray'",
                  lambda: RQ.from_rotation_matrix(np.eye(3, dtype=np.float32)))
    assert info.value.__notes__ == [noted("r")]
    raises(ValueError, "expected 3x3 matrix", lambda: RQ.from_rotation_matrix(np.zeros((3, 4))))
    raises(ValueError, "expected array of length 4", lambda: RQ.from_wxyz_array([1, 0, 0]))


def test_euler_angles():
    roll, pitch, yaw = RQ.from_axis_angle([1, 0, 0], 0.3).to_euler_angles()
    assert (roll, pitch, yaw) == pytest.approx((0.3, 0.0, 0.0), abs=1e-15)
    _, pitch, yaw = RQ.from_axis_angle([0, 1, 0], math.pi / 2).to_euler_angles()
    assert pitch == pytest.approx(math.pi / 2) and yaw == 0.0
    r, p, y = 0.2, -0.4, 1.3
    q = RQ.from_axis_angle([0, 0, 1], y) * RQ.from_axis_angle([0, 1, 0], p) * RQ.from_axis_angle([1, 0, 0], r)
    assert q.to_euler_angles() == pytest.approx((r, p, y))


def test_slerp():
    ident = RQ.identity()
    assert ident.slerp(RQ(-1, 0, 0, 0), 0.5) == ident
    target = RQ.from_axis_angle([0, 0, 1], 1.0)
    assert ident.slerp(target, 0.0) == ident
    assert abs(ident.slerp(target, 1.0).angle() - 1.0) < 1e-12
    assert ident.slerp(target, 0.5).angle() == pytest.approx(0.5)
    assert ident.slerp(target, 2.0).angle() == pytest.approx(2.0)
    far = RQ.from_wxyz_array(-target.to_wxyz_array())  # the other sign takes the short arc too
    assert ident.slerp(far, 0.5).angle() == pytest.approx(0.5)
    info = raises(TypeError, "must be real number, not NoneType", lambda: ident.slerp(target, None))
    assert info.value.__notes__ == ["while processing 't'"]


def test_camera_center_products_and_arrays():
    ident = RQ.identity()
    assert ident.camera_center((1, 2, 3)).tolist() == [-1.0, -2.0, -3.0]
    raises(ValueError, "translation must have exactly 3 elements", lambda: ident.camera_center([1, 2]))
    a, b = RQ.from_axis_angle([1, 2, 3], 0.4), RQ.from_axis_angle([0, 1, 0], -1.2)
    assert a * a.inverse() == ident
    assert (a @ b) == (a * b)
    np.testing.assert_allclose((a * b).to_rotation_matrix(), a.to_rotation_matrix() @ b.to_rotation_matrix(),
                               atol=1e-15)
    assert wxyz(a.conjugate()) == [a.w, -a.x, -a.y, -a.z] == wxyz(a.inverse())
    for bad in (lambda: a * 2, lambda: 2 * a, lambda: a @ 2):
        with pytest.raises(TypeError):
            bad()
    arr = ident.to_wxyz_array()
    assert arr.tolist() == [1.0, 0.0, 0.0, 0.0] and arr.dtype == np.float64
    arr[0] = 5.0
    assert ident.w == 1.0


# --- RigidTransform --------------------------------------------------------------------------------

def test_rigid_identity_repr_and_constructor_refusals():
    assert repr(RT()) == ("RigidTransform(rotation=" + ID_REPR +
                          ", translation=[0.000000, 0.000000, 0.000000])")
    assert RT() == RT.identity()
    raises(TypeError, "rotation must be a RotQuaternion instance or None", lambda: RT(rotation=5))
    raises(TypeError, "rotation must be a RotQuaternion instance or None", lambda: RT(5, "bad"))
    raises(ValueError, "translation must have exactly 3 elements", lambda: RT(None, [1, 2]))
    raises(TypeError, "expected a list, tuple, or 1D numpy array of floats", lambda: RT(None, "abc"))


def test_rigid_from_wxyz_translation_and_points():
    t = RT.from_wxyz_translation([2, 0, 0, 0], (1, 2, 3))
    assert t.rotation == RQ.identity() and t.rotation.w == 1.0
    raises(ValueError, "quaternion must have exactly 4 elements",
           lambda: RT.from_wxyz_translation([1, 0, 0], [1, 2]))
    raises(ValueError, "translation must have exactly 3 elements",
           lambda: RT.from_wxyz_translation([1, 0, 0, 0], [1, 2]))
    assert t.transform_point([1, 1, 1]).tolist() == [2.0, 3.0, 4.0]
    raises(ValueError, "point must have exactly 3 elements", lambda: t.transform_point([1, 1, 1, 1]))
    pose = RT(RQ.from_axis_angle([0, 0, 1], math.pi / 2), [1, 0, 0])
    np.testing.assert_allclose(pose.inverse_translation_origin(), [0, 1, 0], atol=1e-15)
    np.testing.assert_allclose(pose.to_rotation_matrix(), pose.rotation.to_rotation_matrix())


def test_rigid_properties_copy_and_setter():
    t = RT(RQ.from_axis_angle([1, 0, 0], 0.2), [1, 2, 3])
    r1, r2 = t.rotation, t.rotation
    assert r1 is not r2 and r1 == r2
    out = t.translation
    out[0] = 99.0
    assert t.translation.tolist() == [1.0, 2.0, 3.0]
    given = np.array([4.0, 5.0, 6.0])
    t.translation = given
    given[0] = -1.0
    assert t.translation.tolist() == [4.0, 5.0, 6.0]
    raises(ValueError, "translation must have exactly 3 elements", lambda: setattr(t, "translation", [1, 2]))
    raises(TypeError, "expected a list, tuple, or 1D numpy array of floats", lambda: setattr(t, "translation", "x"))
    assert t.translation.tolist() == [4.0, 5.0, 6.0]
    raises(AttributeError, "property has no deleter", lambda: delattr(t, "translation"))
    with pytest.raises(AttributeError):
        t.rotation = RQ.identity()
    assert opening(RT.translation) == "The translation component as a 3-element numpy array."


@pytest.mark.parametrize("delta,equal", [([1e-13, 0, 0], True), ([0, 0, 1e-11], False),
                                         ([9e-13, 9e-13, 9e-13], True)])
def test_rigid_equality_is_per_component(delta, equal):
    a = RT(None, [1.0, 2.0, 3.0])
    b = RT(None, np.array([1.0, 2.0, 3.0]) + delta)
    assert (a == b) is equal
    assert RT(RQ(1, 0, 0, 0), [1, 2, 3]) == RT(RQ(-1, 0, 0, 0), [1, 2, 3])


# --- Se3Transform ----------------------------------------------------------------------------------

def test_se3_identity_repr_and_constructor_order():
    assert repr(SE()) == ("Se3Transform(rotation=" + ID_REPR +
                          ", translation=[0.000000, 0.000000, 0.000000], scale=1.000000)")
    info = raises(TypeError, "must be real number, not NoneType", lambda: SE(scale=None))
    assert info.value.__notes__ == ["while processing 'scale'"]
    with pytest.raises(TypeError) as info:
        SE(rotation=5, scale="x")
    assert info.value.__notes__ == ["while processing 'scale'"]
    raises(TypeError, "rotation must be a RotQuaternion instance or None", lambda: SE(rotation=5))
    raises(ValueError, "translation must have exactly 3 elements", lambda: SE(translation=[0, 0]))
    assert SE(None, None, 2).scale == 2.0


def random_transform(rng):
    axis = rng.normal(size=3)
    return SE(RQ.from_axis_angle(axis, rng.uniform(-3, 3)), rng.normal(size=3), rng.uniform(0.2, 3.0))


def test_compose_matmul_and_inverse_against_independent_maths():
    rng = np.random.default_rng(5)
    for _ in range(5):
        a, b = random_transform(rng), random_transform(rng)
        p = rng.normal(size=3)
        expected = b.apply_to_point(a.apply_to_point(p))
        np.testing.assert_allclose(a.compose(b).apply_to_point(p), expected, atol=1e-12)
        assert (a @ b) == a.compose(b)
        mapped = a.scale * (a.rotation.to_rotation_matrix() @ p) + a.translation
        np.testing.assert_allclose(a.apply_to_point(p), mapped, atol=1e-12)
        np.testing.assert_allclose(a.inverse().apply_to_point(a.apply_to_point(p)), p, atol=1e-12)


def test_inverse_of_zero_and_negative_scale():
    for s in (0.0, -0.0):
        raises(ValueError, "transform with scale=0 cannot be inverted", lambda: SE(scale=s).inverse())
    assert SE(scale=-2.0).inverse().scale == -0.5
    assert math.isnan(SE(scale=float("nan")).inverse().scale)


def test_matmul_dispatch_on_arrays_and_others():
    t = SE(RQ.from_axis_angle([0, 0, 1], 0.5), [1, 2, 3], 2.0)
    pts = np.array([[1.0, 0.0, 0.0], [0.0, 1.0, 2.0]])
    np.testing.assert_allclose(t @ pts, t.apply_to_points(pts))
    np.testing.assert_allclose(t @ pts[1], t.apply_to_point(pts[1]))
    empty = t @ np.zeros((0, 3))
    assert empty.shape == (0, 3) and empty.dtype == np.float64
    raises(ValueError, "Array must have shape (N, 3)", lambda: t @ np.zeros((2, 2)))
    raises(ValueError, "Array must have shape (3,) or (N, 3)", lambda: t @ np.zeros(4))
    view = np.arange(6.0)[::2]
    raises(ValueError, "array not contiguous: The given array is not contiguous or is misaligned.", lambda: t @ view)
    np.testing.assert_allclose(t.apply_to_point(view), t.apply_to_point(view.copy()))
    unsupported = "unsupported operand type for @: expected Se3Transform, numpy array, or ZuvoReconstruction"
    raises(TypeError, unsupported, lambda: t @ [1.0, 2.0, 3.0])
    raises(TypeError, unsupported, lambda: t @ np.zeros(3, dtype=np.float32))
    with pytest.raises(TypeError):
        [1.0, 2.0, 3.0] @ t


def test_apply_to_points_layouts_and_refusals():
    t = SE(RQ.from_axis_angle([1, 1, 0], 1.0), [0.5, 0, -1], 1.5)
    pts = np.arange(12.0).reshape(4, 3)
    expected = np.array([t.apply_to_point(p) for p in pts])
    np.testing.assert_allclose(t.apply_to_points(np.asfortranarray(pts)), expected)
    np.testing.assert_allclose(t.apply_to_points(np.arange(24.0).reshape(4, 6)[:, ::2]),
                               np.array([t.apply_to_point(p) for p in np.arange(24.0).reshape(4, 6)[:, ::2]]))
    raises(ValueError, "points must have shape (N, 3)", lambda: t.apply_to_points(np.zeros((2, 4))))
    info = raises(TypeError, "'list' object is not an instance of 'ndarray'", lambda: t.apply_to_points([[1, 2, 3]]))
    assert info.value.__notes__ == [noted("points")]
    assert t.apply_to_points(np.zeros((0, 3))).shape == (0, 3)


def test_apply_to_camera_poses():
    ident = SE()
    q = np.array([[2.0, 0, 0, 0], [0, 0, 0, 0], [1, 1, 0, 0]])
    tr = np.array([[1.0, 2, 3], [0, 0, 0], [4, 5, 6]])
    q_out, t_out = ident.apply_to_camera_poses(q, tr)
    np.testing.assert_allclose(q_out[0], [1, 0, 0, 0])
    assert np.isnan(q_out[1]).all()
    np.testing.assert_allclose(q_out[2], np.array([1, 1, 0, 0]) / math.sqrt(2))
    np.testing.assert_allclose(t_out[[0, 2]], tr[[0, 2]])
    q2, t2 = SE(scale=2.0).apply_to_camera_poses(np.array([[1.0, 0, 0, 0]]), np.array([[1.0, 2, 3]]))
    assert q2.tolist() == [[1.0, 0.0, 0.0, 0.0]] and t2.tolist() == [[2.0, 4.0, 6.0]]
    # The camera centre moves with the world: C' = s·R_s·C + t_s.
    s = SE(RQ.from_axis_angle([0, 1, 1], 0.8), [1, -2, 0.5], 1.7)
    pose = RT(RQ.from_axis_angle([1, 0, 0], 0.3), [0.2, 0.1, -3])
    qn, tn = s.apply_to_camera_poses(pose.rotation.to_wxyz_array()[None, :], pose.translation[None, :])
    moved = RT.from_wxyz_translation(qn[0], tn[0]).inverse_translation_origin()
    np.testing.assert_allclose(moved, s.apply_to_point(pose.inverse_translation_origin()), atol=1e-12)
    raises(ValueError, "quaternions must have shape (N, 4)",
           lambda: ident.apply_to_camera_poses(np.zeros((1, 3)), np.zeros((1, 4))))
    raises(ValueError, "translations must have shape (N, 3)",
           lambda: ident.apply_to_camera_poses(np.zeros((1, 4)), np.zeros((1, 4))))
    raises(ValueError, "quaternions and translations must have the same number of rows",
           lambda: ident.apply_to_camera_poses(np.zeros((3, 4)), np.zeros((2, 3))))
    with pytest.raises(TypeError) as info:
        ident.apply_to_camera_poses(np.zeros((1, 4)), np.zeros((1, 3), dtype=np.float32))
    assert info.value.__notes__ == [noted("translations")]


def test_dict_round_trip_and_refusals():
    t = SE(RQ.from_axis_angle([1, 2, 3], 0.9), [1.5, -2, 3], 0.25)
    d = t.to_dict()
    assert list(d) == ["rotation", "translation", "scale"]
    assert list(d["rotation"]) == ["w", "x", "y", "z"]
    assert isinstance(d["translation"], list) and isinstance(d["scale"], float)
    assert SE.from_dict(d) == t
    ident = SE.from_dict({"rotation": {"w": 2, "x": 0, "y": 0, "z": 0}, "translation": [0, 0, 0]})
    assert ident == SE() and ident.scale == 1.0
    rot = {"w": 1, "x": 0, "y": 0, "z": 0}
    raises(KeyError, "\"missing 'rotation' key\"", lambda: SE.from_dict({}))
    raises(TypeError, "'rotation' must be a dict", lambda: SE.from_dict({"rotation": [1, 0, 0, 0]}))
    raises(KeyError, "\"missing 'y'\"", lambda: SE.from_dict({"rotation": {"w": 1, "x": 0, "z": 0}}))
    raises(KeyError, "\"missing 'translation' key\"", lambda: SE.from_dict({"rotation": rot}))
    raises(ValueError, "translation must have exactly 3 elements",
           lambda: SE.from_dict({"rotation": rot, "translation": [0, 0]}))
    with pytest.raises(TypeError) as info:
        SE.from_dict({"rotation": rot, "translation": [0, 0, 0], "scale": None})
    assert getattr(info.value, "__notes__", []) == []


@pytest.mark.parametrize("delta,equal", [([8e-13, 8e-13, 0], False), ([7e-13, 7e-13, 0], True)])
def test_se3_equality_uses_the_translation_norm(delta, equal):
    assert (SE(translation=[1.0, 1.0, 1.0]) == SE(translation=np.array([1.0, 1.0, 1.0]) + delta)) is equal


def test_se3_setters():
    t = SE(scale=3.0)
    with pytest.raises(TypeError) as info:
        t.scale = "2"
    assert info.value.__notes__ == ["while processing 'value'"]
    assert t.scale == 3.0
    t.scale = 0
    assert t.scale == 0.0
    t.translation = (1, 2, 3)
    assert t.translation.tolist() == [1.0, 2.0, 3.0]
    raises(AttributeError, "property has no deleter", lambda: delattr(t, "scale"))
    raises(AttributeError, "property has no deleter", lambda: delattr(t, "translation"))
    assert opening(SE.scale) == "The uniform scale factor."


def test_se3_from_axis_angle():
    t = SE.from_axis_angle([0, 0, 3], math.pi)
    assert t.rotation == RQ.from_axis_angle([0, 0, 1], math.pi) and t.scale == 1.0
    assert t.translation.tolist() == [0.0, 0.0, 0.0]
    raises(ValueError, "axis vector must be non-zero", lambda: SE.from_axis_angle([0, 0, 0], 1.0))
    raises(ValueError, "expected axis of length 3", lambda: SE.from_axis_angle([0, 0], 1.0))

"""The orvane.geometry submodule: its member order and the argument rules all its bindings share."""

import inspect
import operator

import numpy as np
import pytest

import orvane.geometry as g
from argument_notes import noted

TABLE = [
    "CameraIntrinsics", "RigidTransform", "RotQuaternion", "Se3Transform",
    "poses_colmap_to_canonical", "poses_canonical_to_colmap", "relative_poses_conjugate_s",
    "flip_camera_poses_s", "world_rotate_w", "world_rotate_w_inverse",
    "AffineFactorization", "MetricHypothesis", "factorize_affine", "p3p_solve", "estimate_absolute_pose",
    "estimate_fundamental", "focal_from_fundamental", "estimate_homography", "focal_vote",
    "estimate_intrinsics", "reprojection_residuals", "inlier_fraction", "refine_absolute_pose",
    "resect_translation", "rotation_init", "bundle_adjust", "baseline_directions", "grow_reconstruction",
    "resect_images_batch", "verify_poses", "repair_poses", "estimate_essential_rays", "fit_ray_rotation",
    "resect_images", "average_translations", "direction_reading", "relative_lengths",
    "orientation_reading", "TRANSLATION_IRLS_ROUNDS", "LENGTH_IRLS_ROUNDS", "LENGTH_CG_STEPS",
    "LENGTH_CG_TOL", "LENGTH_MIN_TIED_ROWS",
]

CLASSES = ["CameraIntrinsics", "RigidTransform", "RotQuaternion", "Se3Transform"]


def pinhole():
    return g.CameraIntrinsics("PINHOLE", 640, 480, {"focal_length_x": 500, "focal_length_y": 500,
                                                    "principal_point_x": 320, "principal_point_y": 240})


def instances():
    return {"CameraIntrinsics": pinhole(), "RigidTransform": g.RigidTransform(),
            "RotQuaternion": g.RotQuaternion.identity(), "Se3Transform": g.Se3Transform()}


def notes(info):
    return getattr(info.value, "__notes__", [])


def test_all_follows_the_table_order_and_names_attributes():
    # Entries of later groups join as they are built; those present keep the table's order.
    assert g.__all__ == [name for name in TABLE if name in g.__all__]
    assert g.__all__[:10] == TABLE[:10]
    assert set(TABLE[20:22]) <= set(g.__all__)
    for name in g.__all__:
        assert hasattr(g, name)


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_final_unhashable_and_in_the_module(name):
    cls = getattr(g, name)
    assert cls.__module__ == "orvane.geometry"
    assert cls.__hash__ is None
    with pytest.raises(TypeError):
        hash(instances()[name])
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name,signature", [
    ("CameraIntrinsics", "(model, width, height, params)"),
    ("RigidTransform", "(rotation=None, translation=None)"),
    ("RotQuaternion", "(w, x, y, z)"),
    ("Se3Transform", "(rotation=None, translation=None, scale=1.0)"),
])
def test_class_text_signatures(name, signature):
    cls = getattr(g, name)
    assert cls.__text_signature__ == signature
    assert str(inspect.signature(cls)) == signature


def test_function_and_method_text_signatures():
    assert g.world_rotate_w.__text_signature__ == "(vectors_xyz)"
    assert g.reprojection_residuals.__text_signature__ == (
        "(camera, quaternions_wxyz, translations, points, uv, obs_image, obs_point, invalid_residual=1e6)")
    assert g.RotQuaternion.slerp.__text_signature__ == "($self, other, t)"
    assert g.RotQuaternion.identity.__text_signature__ == "()"
    assert g.Se3Transform.from_dict.__text_signature__ == "($cls, d)"
    assert g.CameraIntrinsics.__deepcopy__.__text_signature__ == "($self, _memo)"


@pytest.mark.parametrize("name", CLASSES)
def test_comparison_protocol(name):
    a = instances()[name]
    assert (a == 1) is False
    assert (a != 1) is True
    assert (a == instances()[name]) is True
    assert (a != instances()[name]) is False
    for op in (operator.lt, operator.le, operator.gt, operator.ge):
        with pytest.raises(TypeError):
            op(a, a)


def test_ne_uses_the_reflected_equality():
    class AlwaysEqual:
        def __eq__(self, other):
            return True

    q = g.RotQuaternion.identity()
    assert (q == AlwaysEqual()) is True
    assert (q != AlwaysEqual()) is False


@pytest.mark.parametrize("call,message", [
    (lambda: g.RotQuaternion(1, 0, 0, 0, 5),
     "RotQuaternion() takes 4 positional arguments but 5 were given"),
    (lambda: g.RotQuaternion(1, 0, 0, w=1),
     "RotQuaternion() got multiple values for argument 'w'"),
    (lambda: g.RotQuaternion.identity().slerp(g.RotQuaternion.identity(), t=0.5, s=1),
     "RotQuaternion.slerp() got an unexpected keyword argument 's'"),
    (lambda: g.world_rotate_w(),
     "world_rotate_w() missing 1 required positional argument: 'vectors_xyz'"),
    (lambda: g.inlier_fraction(np.zeros((1, 2)), 1.0, 2.0),
     "inlier_fraction() takes 2 positional arguments but 3 were given"),
])
def test_argument_count_and_name_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_every_parameter_is_accepted_by_keyword():
    q = g.RotQuaternion(z=0.0, y=0.0, x=0.0, w=3.0)
    assert q == g.RotQuaternion.identity()
    out = g.world_rotate_w(vectors_xyz=np.array([[1.0, 2.0, 3.0]]))
    assert out.tolist() == [[1.0, 3.0, -2.0]]


class Floaty:
    def __float__(self):
        return 2.0


class Indexy:
    def __index__(self):
        return 3


@pytest.mark.parametrize("value,expected", [
    (True, 1.0), (2, 2.0), (np.float32(0.5), 0.5), (np.int64(-4), -4.0), (Floaty(), 2.0), (Indexy(), 3.0),
    (float("nan"), None), (float("inf"), float("inf")),
])
def test_float_rule_accepts_numbers(value, expected):
    t = g.Se3Transform(scale=value)
    if expected is None:
        assert np.isnan(t.scale)
    else:
        assert t.scale == expected and type(t.scale) is float


@pytest.mark.parametrize("value,param", [("1.0", "scale"), (None, "scale"), ([1.0], "scale")])
def test_float_rule_refusal_carries_the_note(value, param):
    with pytest.raises(TypeError) as info:
        g.Se3Transform(scale=value)
    assert notes(info) == [f"while processing '{param}'"]


def test_first_failing_parameter_is_named_and_later_ones_not_examined():
    with pytest.raises(TypeError) as info:
        g.RotQuaternion("a", "b", 0, 0)
    assert notes(info) == ["while processing 'w'"]


@pytest.mark.parametrize("arg,type_name", [
    (np.zeros((2, 3), dtype=np.float32), "ndarray"),
    ([[1.0, 2.0, 3.0]], "list"),
    (np.zeros(3), "ndarray"),
    (np.zeros((1, 1, 3)), "ndarray"),
    ("abc", "str"),
])
def test_typed_arrays_are_never_converted(arg, type_name):
    with pytest.raises(TypeError) as info:
        g.world_rotate_w(arg)
    assert str(info.value) == f"'{type_name}' object is not an instance of 'ndarray'"
    assert notes(info) == [noted("vectors_xyz")]


@pytest.mark.parametrize("vec", [
    (1, 2, 3), [1, 2, 3], np.array([1, 2, 3], dtype=np.int64), np.array([1.0, 2.0, 3.0]),
    np.arange(6.0)[::2] + np.array([1.0, 0.0, -1.0]),  # strided view, logical order
    np.array([1.0, 2.0, 3.0], dtype=np.float32),
])
def test_short_vector_rule_accepts_sequences_of_numbers(vec):
    t = g.RigidTransform(translation=vec)
    assert t.translation.tolist() == [1.0, 2.0, 3.0]


def test_short_vector_rule_reads_strided_arrays_in_logical_order():
    base = np.array([1.0, -1.0, 2.0, -1.0, 3.0, -1.0])
    t = g.RigidTransform(translation=base[::2])
    assert t.translation.tolist() == [1.0, 2.0, 3.0]
    assert g.RigidTransform(translation=base[::-2]).translation.tolist() == [-1.0, -1.0, -1.0]


@pytest.mark.parametrize("vec", ["123", 5, None.__class__, {1, 2, 3}, [1, "a", 3], [[1], [2], [3]]])
def test_short_vector_rule_refusals(vec):
    with pytest.raises(TypeError) as info:
        g.RigidTransform.identity().transform_point(vec)
    assert str(info.value) == "expected a list, tuple, or 1D numpy array of floats"
    assert notes(info) == []


def test_class_rule_names_the_expected_class():
    with pytest.raises(TypeError) as info:
        g.RotQuaternion.identity().slerp(g.Se3Transform(), 0.5)
    assert str(info.value) == "'Se3Transform' object is not an instance of 'RotQuaternion'"
    assert notes(info) == ["while processing 'other'"]


def test_dict_rule():
    with pytest.raises(TypeError) as info:
        g.Se3Transform.from_dict([("rotation", 1)])
    assert str(info.value) == "'list' object is not an instance of 'dict'"
    assert notes(info) == ["while processing 'd'"]

    class D(dict):
        pass

    d = D(rotation={"w": 1, "x": 0, "y": 0, "z": 0}, translation=[0, 0, 0])
    assert g.Se3Transform.from_dict(d) == g.Se3Transform()


@pytest.mark.parametrize("width,exc", [(-1, OverflowError), (2 ** 32, OverflowError), (1.0, TypeError),
                                       ("640", TypeError)])
def test_unsigned_rule(width, exc):
    with pytest.raises(exc) as info:
        g.CameraIntrinsics("PINHOLE", width, 480, {})
    assert notes(info) == [noted("width")]


def test_fixed_length_sequence_rule():
    cam = pinhole()
    with pytest.raises(ValueError) as info:
        cam.ray_to_pixel([0.0, -1.0])
    assert str(info.value) == "expected a sequence of length 3 (got 2)"
    assert notes(info) == ["while processing 'ray'"]
    with pytest.raises(TypeError) as info:
        cam.ray_to_pixel(7)
    assert str(info.value) == "'int' object is not an instance of 'Sequence'"
    assert notes(info) == ["while processing 'ray'"]


def test_views_of_one_buffer_can_be_read_by_two_parameters():
    buf = np.zeros((3, 7))
    buf[:, 0] = 1.0
    buf[:, 4:7] = [1.0, 2.0, 3.0]
    q, t = g.flip_camera_poses_s(buf[:, :4], buf[:, 4:])
    assert t.tolist() == [[1.0, -2.0, -3.0]] * 3
    # The borrows end with the call, also when it fails.
    with pytest.raises(ValueError):
        g.flip_camera_poses_s(buf[:, :4], buf[:2, 4:])
    g.flip_camera_poses_s(buf[:, :4], buf[:, 4:])

"""The pose-convention functions of orvane.geometry."""

import math

import numpy as np
import pytest

import orvane.geometry as g
from argument_notes import noted

S = np.diag([1.0, -1.0, -1.0])
W = np.array([[1.0, 0, 0], [0, 0, 1], [0, -1, 0]])
H = math.sqrt(0.5)

POSE_FUNCTIONS = {
    "poses_colmap_to_canonical": lambda r: S @ r @ W.T,
    "poses_canonical_to_colmap": lambda r: S @ r @ W,
    "relative_poses_conjugate_s": lambda r: S @ r @ S,
    "flip_camera_poses_s": lambda r: S @ r,
}


def matrix(wxyz):
    return g.RotQuaternion.from_wxyz_array(wxyz).to_rotation_matrix()


def random_poses(n, seed=3):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, 4)) * 2.0, rng.normal(size=(n, 3))


@pytest.mark.parametrize("name,q,t", [
    ("flip_camera_poses_s", [0, 1, 0, 0], [1, -2, -3]),
    ("poses_canonical_to_colmap", [H, H, 0, 0], [1, -2, -3]),
    ("poses_colmap_to_canonical", [H, -H, 0, 0], [1, -2, -3]),
    ("relative_poses_conjugate_s", [1, 0, 0, 0], [1, -2, -3]),
])
def test_identity_pose_cases(name, q, t):
    q_out, t_out = getattr(g, name)(np.array([[1.0, 0, 0, 0]]), np.array([[1.0, 2, 3]]))
    np.testing.assert_allclose(q_out, [q], atol=1e-15)
    assert t_out.tolist() == [t]


@pytest.mark.parametrize("name", list(POSE_FUNCTIONS))
def test_pose_maps_against_matrix_products(name):
    q, t = random_poses(6)
    q_out, t_out = getattr(g, name)(q, t)
    assert q_out.shape == (6, 4) and t_out.shape == (6, 3)
    assert q_out.flags.c_contiguous and t_out.flags.c_contiguous
    for i in range(6):
        np.testing.assert_allclose(matrix(q_out[i]), POSE_FUNCTIONS[name](matrix(q[i])), atol=1e-12)
        # The branch method fixes the sign: w > 0 whenever the new matrix's trace is positive.
        if np.trace(POSE_FUNCTIONS[name](matrix(q[i]))) > 0:
            assert q_out[i, 0] > 0
    np.testing.assert_array_equal(t_out, t * [1.0, -1.0, -1.0])


@pytest.mark.parametrize("name", ["relative_poses_conjugate_s", "flip_camera_poses_s"])
def test_involutions_return_the_input_up_to_sign(name):
    q, t = random_poses(5)
    q2, t2 = getattr(g, name)(*getattr(g, name)(q, t))
    unit = q / np.linalg.norm(q, axis=1, keepdims=True)
    for a, b in zip(q2, unit):
        assert np.allclose(a, b, atol=1e-12) or np.allclose(a, -b, atol=1e-12)
    np.testing.assert_array_equal(t2, t)


def test_colmap_round_trip():
    q, t = random_poses(5, seed=9)
    q2, t2 = g.poses_canonical_to_colmap(*g.poses_colmap_to_canonical(q, t))
    for a, b in zip(q2, q):
        unit = b / np.linalg.norm(b)
        assert np.allclose(a, unit, atol=1e-12) or np.allclose(a, -unit, atol=1e-12)
    np.testing.assert_array_equal(t2, t)


def test_degenerate_rows_and_empty_inputs():
    q_out, t_out = g.flip_camera_poses_s(np.array([[2.0, 0, 0, 0], [0, 0, 0, 0]]), np.zeros((2, 3)))
    np.testing.assert_allclose(q_out[0], [0, 1, 0, 0])
    assert np.isnan(q_out[1]).all()
    for name in POSE_FUNCTIONS:
        q_out, t_out = getattr(g, name)(np.zeros((0, 4)), np.zeros((0, 3)))
        assert q_out.shape == (0, 4) and t_out.shape == (0, 3)
    assert g.world_rotate_w(np.zeros((0, 3))).shape == (0, 3)


def test_world_rotations():
    v = np.array([[1.0, 2.0, 3.0], [-4.0, 0.5, 7.0]])
    out = g.world_rotate_w(v)
    assert out.tolist() == [[1.0, 3.0, -2.0], [-4.0, 7.0, -0.5]]
    np.testing.assert_array_equal(out, v @ W.T)
    np.testing.assert_array_equal(g.world_rotate_w_inverse(out), v)


def test_any_memory_layout_gives_the_same_result():
    q, t = random_poses(4, seed=1)
    expect = g.poses_colmap_to_canonical(q, t)
    got = g.poses_colmap_to_canonical(np.asfortranarray(q), np.ascontiguousarray(t.T).T)
    for a, b in zip(expect, got):
        np.testing.assert_array_equal(a, b)
    wide = np.zeros((4, 8))
    wide[:, ::2] = q
    got = g.poses_colmap_to_canonical(wide[:, ::2], t)
    np.testing.assert_array_equal(got[0], expect[0])
    v = np.arange(12.0).reshape(3, 4)[:, 1:]
    np.testing.assert_array_equal(g.world_rotate_w(v), g.world_rotate_w(v.copy()))


@pytest.mark.parametrize("q,t,message", [
    (np.zeros((2, 3)), np.zeros((2, 4)), "quats_wxyz must have shape (N, 4), got (N, 3)"),
    (np.zeros((2, 4)), np.zeros((2, 2)), "translations_xyz must have shape (N, 3), got (N, 2)"),
    (np.zeros((2, 4)), np.zeros((3, 3)), "quats_wxyz has 2 rows but translations_xyz has 3"),
])
def test_shape_refusals(q, t, message):
    with pytest.raises(ValueError) as info:
        g.poses_canonical_to_colmap(q, t)
    assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        g.world_rotate_w_inverse(np.zeros((1, 4)))
    assert str(info.value) == "vectors_xyz must have shape (N, 3), got (N, 4)"


@pytest.mark.parametrize("bad", [np.zeros((1, 4), dtype=np.float32), [[1.0, 0, 0, 0]], np.zeros(4)])
def test_type_refusals_name_the_parameter(bad):
    with pytest.raises(TypeError) as info:
        g.relative_poses_conjugate_s(bad, np.zeros((1, 3)))
    assert info.value.__notes__ == [noted("quats_wxyz")]
    with pytest.raises(TypeError) as info:
        g.relative_poses_conjugate_s(np.zeros((1, 4)), bad)
    assert info.value.__notes__ == [noted("translations_xyz")]
    with pytest.raises(TypeError) as info:
        g.world_rotate_w(bad)
    assert info.value.__notes__ == [noted("vectors_xyz")]


def test_inputs_are_not_changed():
    q, t = random_poses(3)
    q0, t0 = q.copy(), t.copy()
    g.poses_colmap_to_canonical(q, t)
    np.testing.assert_array_equal(q, q0)
    np.testing.assert_array_equal(t, t0)

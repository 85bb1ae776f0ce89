"""inspect.signature works on every public callable and agrees with the signature line of its docstring."""

import ast
import inspect
import re
import types

import pytest

from orvane import _orvane

# Instance and class slots that carry our own text signature; other dunders are the binding layer's.
DUNDERS = ("__init__", "__copy__", "__deepcopy__", "__reduce__")


def public_callables():
    """(qualified name, object) for every function, class and method reachable from the `__all__` lists."""
    modules = [("orvane", _orvane)] + [
        (f"orvane.{name}", getattr(_orvane, name))
        for name in _orvane.__all__ if isinstance(getattr(_orvane, name), types.ModuleType)
    ]
    for module_name, module in modules:
        for name in getattr(module, "__all__", []):
            obj = getattr(module, name)
            if isinstance(obj, types.ModuleType) or not callable(obj):
                continue
            yield f"{module_name}.{name}", obj
            if inspect.isclass(obj):
                for member, raw in vars(obj).items():
                    if isinstance(raw, property) or (member.startswith("_") and member not in DUNDERS):
                        continue
                    # A class Python cannot construct keeps the binding layer's refusing __init__.
                    if member == "__init__" and getattr(obj, "__text_signature__", None) is None:
                        continue
                    bound = getattr(obj, member)
                    if callable(bound):
                        yield f"{module_name}.{name}.{member}", bound


def text_parameters(text):
    """The parameters of a text signature, parsed independently of inspect: (name, kind, default) each."""
    # "$self" and "$cls" are bound away.
    inner = re.sub(r"^\s*\$\w+\s*,?", "", text.strip()[1:-1])
    tree = ast.parse(f"def f({inner}): pass").body[0].args
    out = []
    positional = tree.posonlyargs + tree.args
    defaults = [None] * (len(positional) - len(tree.defaults)) + tree.defaults
    for arg, default in zip(positional, defaults):
        kind = "POSITIONAL_ONLY" if arg in tree.posonlyargs else "POSITIONAL_OR_KEYWORD"
        out.append((arg.arg, kind, ast.literal_eval(default) if default is not None else inspect.Parameter.empty))
    if tree.vararg:
        out.append((tree.vararg.arg, "VAR_POSITIONAL", inspect.Parameter.empty))
    for arg, default in zip(tree.kwonlyargs, tree.kw_defaults):
        out.append((arg.arg, "KEYWORD_ONLY", ast.literal_eval(default) if default is not None else inspect.Parameter.empty))
    if tree.kwarg:
        out.append((tree.kwarg.arg, "VAR_KEYWORD", inspect.Parameter.empty))
    return out


def signature_line(obj):
    # For a class, the text signature sits in the class docstring.
    return getattr(obj, "__text_signature__", None)


CALLABLES = list(public_callables())


def test_the_walk_reaches_every_submodule_that_has_members():
    names = {qualified for qualified, _ in CALLABLES}
    assert "orvane.build_profile" in names and "orvane.ProgressCounter.reset" in names
    assert "orvane.geometry.Se3Transform.from_dict" in names
    assert "orvane.io.SiftWriteQueue.submit" in names


@pytest.mark.parametrize("qualified, obj", CALLABLES, ids=[q for q, _ in CALLABLES])
def test_signature_agrees_with_the_docstring(qualified, obj):
    text = signature_line(obj)
    if text is None and inspect.isclass(obj) and issubclass(obj, BaseException):
        # An exception class keeps the interpreter's constructor, which takes the message.
        assert str(obj("a sentence")) == "a sentence"
        return
    if text is None and inspect.isclass(obj):
        # A class without a signature line must be one that Python cannot construct.
        with pytest.raises(TypeError):
            obj()
        return
    assert text, f"{qualified} has no text signature"
    got = [(p.name, p.kind.name, p.default) for p in inspect.signature(obj).parameters.values()]
    assert got == text_parameters(text), qualified


@pytest.mark.parametrize("cls, arguments", [
    (_orvane.geometry.Se3Transform, ["d"]),
    (_orvane.geometry.CameraIntrinsics, ["d"]),
])
def test_from_dict_reports_its_parameter(cls, arguments):
    assert list(inspect.signature(cls.from_dict).parameters) == arguments


@pytest.mark.parametrize("obj, line", [
    (_orvane.analysis.estimate_adjacency_surfel_normals,
     "estimate_adjacency_surfel_normals(positions, offsets, neighbours, view_dirs, selected, *, extras=None, "
     "irls_iters=3, tukey_c=4.685, sigma_floor_deg=2.0, n_sectors=8, det_n_eff=4.0, det_sectors=3, det_aniso=0.10)"),
    (_orvane.geometry.average_translations,
     "average_translations(edges, directions, weights, lengths=None, length_weights=None, *, n_frames, rounds=...)"),
    (_orvane.geometry.relative_lengths,
     "relative_lengths(edge_of_row, frame_of_row, point_of_row, depth_of_row, n_edges, rounds=..., min_tied=...)"),
], ids=["estimate_adjacency_surfel_normals", "average_translations", "relative_lengths"])
def test_signature_lines_are_written_as_published(obj, line):
    # Defaults named elsewhere in the docstring stand as "..." in the line, and a decimal keeps its digits.
    assert obj.__name__ + obj.__text_signature__ == line

"""Every public callable of the submodules documents itself in one layout, and every dict it returns
has the documented keys in the documented order.

The layout (src/orvane_py/helpers/doc_text.hpp):

    One-line summary.

    Parameters: name (default X): meaning; name: meaning; ...
    Returns: ...   a dict as "dict with keys, in order:" then one line per key, '"key": dtype, shape — meaning'
    Conventions: ... (where poses or pixels are involved)
    Raises: ValueError if ...; OSError if ...

A callable documented as returning "dict with keys" needs a row in DICT_CALLS (docstring_calls.py), which
calls it on small inputs; the keys that come back are compared with the docstring, in order, nested
dicts included.
"""

import ast
import inspect
import re
import types

import pytest

from orvane import _orvane

from docstring_calls import DICT_CALLS

SECTIONS = ("Parameters:", "Returns:", "Conventions:", "Raises:")
KEYS_PHRASE = "dict with keys, in order:"
KEYS = re.compile(re.escape(KEYS_PHRASE))
# Words that say a callable deals in poses or pixel coordinates, and so owes its conventions.
CONVENTION_WORDS = re.compile(r"\bquaternions?|\bposes?\b|\(x, y\)|pixel (coordinates|positions?)", re.I)
# Where a Parameters section moves on to the next parameter: "; name:" or "; name (default X):".
NEXT_PARAMETER = re.compile(r"\*{0,2}\w+( \(default .*?\))?:")


# Members whose opening sentence is a fixed text that wraps over two lines.
WRAPPED_SUMMARIES = {
    "orvane.reconstruction.EditedReconstruction.point_count",
    "orvane.reconstruction.EditedReconstruction.columns",
    "orvane.reconstruction.PointMap.forward",
    "orvane.reconstruction.PointMap.inverse",
    # The bench's texts are fixed, and several open over two lines.
    "orvane.bench.Bench",
    "orvane.bench.Bench.id",
    "orvane.bench.Bench.replace",
    "orvane.bench.Bench.discard",
    "orvane.bench.EditableTrack",
    "orvane.bench.EditableTrack.repainted",
    "orvane.bench.EditableTrack.origin",
    "orvane.bench.EditableTrack.at_infinity",
    "orvane.bench.EditableTrack.position",
    "orvane.bench.EditableTrack.direction",
    "orvane.bench.EditableTrack.placement",
    "orvane.bench.EditableTrack.reference",
    "orvane.bench.EditableTrack.radius",
}


def documented_members():
    """(qualified name, object, kind) for every class, function, method and property of the submodules."""
    for module_name in _orvane.__all__:
        module = getattr(_orvane, module_name)
        if not isinstance(module, types.ModuleType):
            continue
        for name in getattr(module, "__all__", []):
            obj = getattr(module, name)
            if isinstance(obj, types.ModuleType) or not callable(obj):
                continue
            qualified = f"orvane.{module_name}.{name}"
            if not inspect.isclass(obj):
                yield qualified, obj, "function"
                continue
            yield qualified, obj, "class"
            for member, raw in vars(obj).items():
                if member.startswith("_"):
                    continue  # the constructor is documented by the class
                if isinstance(raw, property):
                    yield f"{qualified}.{member}", raw, "property"
                elif inspect.isclass(raw):
                    yield f"{qualified}.{member}", raw, "class"  # a helper class in the class's scope
                elif callable(getattr(obj, member)):
                    yield f"{qualified}.{member}", getattr(obj, member), "method"


MEMBERS = list(documented_members())
BY_NAME = {qualified: (obj, kind) for qualified, obj, kind in MEMBERS}


def paragraphs(doc):
    return [p for p in re.split(r"\n\s*\n", doc.strip()) if p.strip()]


def sections(doc):
    """Section header -> its text (header removed): a section opens a line with its header and runs to the
    next header or an empty line."""
    out, current = {}, None
    for line in doc.splitlines():
        header = next((h for h in SECTIONS if line.startswith(h)), None)
        if header:
            assert header not in out, f"{header} appears twice"
            current = header
            out[header] = [line[len(header):].strip()]
        elif not line.strip():
            current = None
        elif current:
            out[current].append(line)
    return {h: "\n".join(lines).strip() for h, lines in out.items()}


def split_parameters(text, sep="; "):
    """A Parameters section split into its entries: at `sep` outside brackets and quotes where the next
    parameter's name follows."""
    out, depth, quote, start, i = [], 0, None, 0, 0
    while i < len(text):
        c = text[i]
        if quote:
            quote = None if c == quote else quote
        elif c == '"':
            quote = c
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif depth == 0 and text.startswith(sep, i) and NEXT_PARAMETER.match(text, i + len(sep)):
            out.append(text[start:i])
            start = i + len(sep)
            i += len(sep) - 1
        i += 1
    out.append(text[start:])
    return [t.strip() for t in out if t.strip()]


def documented_parameters(text):
    """name -> default text (None when the entry gives no default) of a Parameters section."""
    out = {}
    for entry in split_parameters(" ".join(text.split())):
        m = re.match(r"(\*{0,2}\w+)( \(default )?", entry)
        assert m, f"parameter entry does not start with a name: {entry!r}"
        default = None
        if m.group(2):
            depth, j = 1, m.end()
            while depth:
                depth += {"(": 1, ")": -1}.get(entry[j], 0)
                j += 1
            default = entry[m.end():j - 1]
            rest = entry[j:]
        else:
            rest = entry[m.end():]
        assert rest.startswith(":"), f"parameter entry {entry!r} lacks its ':' before the meaning"
        out[m.group(1)] = default
    return out


def signature_parameters(obj):
    try:
        sig = inspect.signature(obj)
    except (TypeError, ValueError):
        return None
    params = list(sig.parameters.values())
    return [p for p in params if p.name not in ("self", "cls")]


# A key line whose meaning says "only when ..." or "only with ..." names a key that may be absent.
OPTIONAL = re.compile(r" — (.*\b)?only (when|with)\b")


class Key:
    def __init__(self, nested, optional):
        self.nested, self.optional = nested, optional


def key_blocks(text):
    """The key tables of a Returns section: a list of {key: Key}, one per occurrence of the phrase at the
    outer level, keys in their documented order."""
    lines = text.splitlines()

    def indent(line):
        return len(line) - len(line.lstrip(" "))

    def block(start, outer):
        # The keys of the table opened on line start - 1, whose own indentation is `outer`.
        keys, i, level = {}, start, None
        while i < len(lines):
            line = lines[i]
            if indent(line) <= outer:
                break
            m = re.match(r'\s*"([^"]+)":', line)
            if level is None and m:
                level = indent(line)
            if m and indent(line) == level:
                assert m.group(1) not in keys, f'key "{m.group(1)}" listed twice'
                assert " — " in line or KEYS.search(line), f'key line without "type — meaning": {line.strip()!r}'
                # The key's meaning runs on over the deeper lines that follow it, up to a nested table.
                j, entry = i + 1, line
                while not KEYS.search(entry) and j < len(lines) and indent(lines[j]) > level:
                    entry += " " + lines[j].strip()
                    j += 1
                optional = bool(OPTIONAL.search(entry))
                if KEYS.search(entry):
                    nested, i = block(j, level)
                    keys[m.group(1)] = Key(nested, optional)
                    continue
                keys[m.group(1)] = Key(None, optional)
            i += 1
        assert keys, "a key table without key lines"
        return keys, i

    out, i = [], 0
    while i < len(lines):
        if KEYS.search(lines[i]):
            keys, i = block(i + 1, indent(lines[i]))
            out.append(keys)
        else:
            i += 1
    return out


def test_the_walk_reaches_every_kind_of_member():
    kinds = {kind for _, _, kind in MEMBERS}
    assert kinds == {"class", "function", "method", "property"}
    assert "orvane.spatial.LazyKdForest.io_stats" in BY_NAME
    assert "orvane.spatial.KdForest.len" in BY_NAME
    assert "orvane.geometry.CameraIntrinsics.width" in BY_NAME


@pytest.mark.parametrize("qualified, obj, kind", MEMBERS, ids=[q for q, _, _ in MEMBERS])
def test_docstring_layout(qualified, obj, kind):
    doc = obj.__doc__
    assert doc and doc.strip(), f"{qualified} has no docstring"
    summary = paragraphs(doc)[0]
    one_line = "\n" not in summary or qualified in WRAPPED_SUMMARIES
    assert one_line and summary.endswith("."), f"{qualified}: the first paragraph is not one sentence line"
    found = sections(doc)
    order = [h for h in SECTIONS if h in found]
    at = [doc.index("\n" + h) for h in order]
    assert at == sorted(at), f"{qualified}: sections out of order"

    if kind != "class":
        assert "Returns:" in found, f"{qualified} does not say what it returns"
    params = None if kind == "property" else signature_parameters(obj)
    if params:
        assert "Parameters:" in found, f"{qualified} does not describe its parameters"
        assert "Raises:" in found, f"{qualified} does not say what it raises"
        listed = documented_parameters(found["Parameters:"])
        for p in params:
            name = {"VAR_POSITIONAL": "*", "VAR_KEYWORD": "**"}.get(p.kind.name, "") + p.name
            assert name in listed, f"{qualified}: parameter {name} is not described"
            given = listed[name]
            if p.default is inspect.Parameter.empty:
                assert given is None, f"{qualified}: required parameter {name} is given a default"
            elif p.default is not Ellipsis:
                assert given is not None, f"{qualified}: parameter {name} does not state its default"
                assert ast.literal_eval(given) == p.default, \
                    f"{qualified}: {name} is documented with default {given}, the signature has {p.default!r}"
        assert set(listed) <= {({"VAR_POSITIONAL": "*", "VAR_KEYWORD": "**"}.get(p.kind.name, "") + p.name)
                               for p in params}, f"{qualified}: describes parameters it does not have"

    described = found.get("Parameters:", "") + found.get("Returns:", "")
    if CONVENTION_WORDS.search(described):
        assert "Conventions:" in found, f"{qualified} deals in poses or pixels but states no conventions"

    returns = found.get("Returns:", "")
    if re.search(r"\bdicts?\b", returns):
        # A dict result lists its keys, unless its keys are data ("dict from X to Y").
        assert KEYS.search(returns) or "dict from" in returns, \
            f'{qualified} returns a dict without "{KEYS_PHRASE}" or "dict from ..."'
        key_blocks(returns)  # parses
    if KEYS.search(returns):
        assert qualified in DICT_CALLS, f"{qualified} returns a dict but docstring_calls.py has no call of it"


def dicts_in(value):
    """The dicts of a result in the order a docstring names them: the result itself, or the dicts among the
    items of a tuple; a list stands for its first item."""
    if isinstance(value, dict):
        return [value]
    if isinstance(value, list):
        return dicts_in(value[0]) if value else []
    if isinstance(value, tuple):
        return [d for item in value for d in dicts_in(item)]
    return []


def compare_keys(qualified, path, documented, got):
    # The documented keys, less the optional ones this result lacks, in order.
    expected = [k for k, key in documented.items() if k in got or not key.optional]
    assert list(got) == expected, f"{qualified}{path}: returned keys {list(got)}, documented {list(documented)}"
    for name, key in documented.items():
        if key.nested is None or name not in got:
            continue
        inner = dicts_in(got[name])
        if inner:  # an empty list or None has nothing to compare
            compare_keys(qualified, f'{path}["{name}"]', key.nested, inner[0])


def test_every_call_row_names_a_documented_member():
    assert set(DICT_CALLS) <= set(BY_NAME), sorted(set(DICT_CALLS) - set(BY_NAME))


@pytest.mark.parametrize("qualified", sorted(DICT_CALLS))
def test_returned_keys_match_the_docstring(qualified, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    obj, _ = BY_NAME[qualified]
    blocks = key_blocks(sections(obj.__doc__).get("Returns:", ""))
    assert blocks, f"{qualified} has a call row but documents no dict"
    seen = 0
    for call in DICT_CALLS[qualified]:
        got = dicts_in(call())
        if not got:
            continue  # None or an empty list: this row shows nothing of the keys
        assert len(got) == len(blocks), f"{qualified}: {len(got)} dicts returned, {len(blocks)} documented"
        for documented, result in zip(blocks, got):
            compare_keys(qualified, "", documented, result)
        seen += 1
    assert seen, f"no call of {qualified} returned its dict"

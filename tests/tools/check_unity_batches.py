#!/usr/bin/python3
"""Checks the unity batches of a build folder for what can silently change meaning when files are joined.

    check_unity_batches.py BUILD_DIR

Joined files that define the same file-local name as each other fail to compile, except functions: two
file-local functions of one name with different parameters become overloads, and a call in one file may
then pick the other's. A file-scope `using namespace` or a `#define` left defined also leaks into the
files after it. This lists every such case inside a batch (file, line, and the other file), so that one
of the files can be kept outside its target's unity build. Exits 1 when it finds any.
"""
import os
import re
import sys

_INCLUDE = re.compile(r'^#include "([^"]+)"', re.M)
# A definition's head at column 0: return type (or nothing, for a constructor-like macro use) then the name.
_FUNCTION = re.compile(
    r"^(?:template\s*<[^;{]*>\s*)?"
    r"(?:(?:static|inline|constexpr|consteval|extern|friend)\s+)*"
    r"[A-Za-z_][\w:<>,\s\*&]*?[\s\*&]([A-Za-z_]\w*)\s*\(",
    re.M,
)
_ATTRIBUTE = re.compile(r"__attribute__\s*\(\((?:[^()]|\((?:[^()]|\([^()]*\))*\))*\)\)|\[\[[^\]]*\]\]")
_NOT_A_FUNCTION_HEAD = re.compile(r"^(?:return|if|for|while|switch|using|namespace|struct|class|enum|union|typedef|"
                                  r"case|default|goto|else|do|delete|new|throw|co_return)\b")


def _strip(text):
    """The text with comments and string/char literals blanked, lines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join("\n" if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = ")" + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            out.append('""' + "".join("\n" for ch in text[i:j] if ch == "\n"))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def file_local_functions(text):
    """(name, line) of each function defined at namespace scope inside an unnamed namespace, or static."""
    code = _strip(text)
    found = []
    depth = 0
    # Brace depth at which each unnamed namespace opened; a function head at that depth is file-local.
    anon_depths = []
    named_depths = set()
    line = 1
    for m in re.finditer(r"namespace\s*\{|namespace\s+[\w:]+\s*\{|extern\s*\"\"\s*\{|[{}]|\n", code):
        tok = m.group(0)
        if tok == "\n":
            line += 1
            continue
        if tok.startswith("namespace"):
            depth += 1
            if re.match(r"namespace\s*\{", tok):
                anon_depths.append(depth)
            else:
                named_depths.add(depth)
            continue
        if tok.startswith("extern"):
            depth += 1
            named_depths.add(depth)
            continue
        if tok == "{":
            # A function body or class opened at namespace scope: was its head file-local?
            at_namespace_scope = depth == 0 or depth in named_depths or depth in anon_depths
            if at_namespace_scope:
                # The head may span lines: it starts after the previous ';', '}' or '{'.
                head_start = max(code.rfind(";", 0, m.start()), code.rfind("}", 0, m.start()),
                                 code.rfind("{", 0, m.start())) + 1
                head = "\n".join("" if l.lstrip().startswith("#") else l
                                 for l in code[head_start:m.start()].split("\n"))
                # Attributes may stand before or after the return type; they name no function.
                stripped = _ATTRIBUTE.sub(" ", head).strip()
                head_line = line - head[len(head) - len(head.lstrip()):].count("\n")
                local = depth in anon_depths or re.match(r"(?:template\s*<[^>]*>\s*)?static\s", stripped)
                fm = _FUNCTION.match(stripped) if stripped else None
                if local and fm and not _NOT_A_FUNCTION_HEAD.match(stripped) and "=" not in stripped.split("(")[0]:
                    found.append((fm.group(1), head_line))
            depth += 1
            continue
        if tok == "}":
            if anon_depths and anon_depths[-1] == depth:
                anon_depths.pop()
            named_depths.discard(depth)
            depth -= 1
    return found


def leaks(text):
    """(what, line) for each file-scope `using namespace` and each macro still defined at the end."""
    code = _strip(text)
    out = []
    defined = {}
    for no, l in enumerate(code.split("\n"), 1):
        if re.match(r"^using\s+namespace\b", l):
            out.append((l.strip().rstrip(";"), no))
        m = re.match(r"^\s*#\s*define\s+(\w+)", l)
        if m:
            defined[m.group(1)] = no
        m = re.match(r"^\s*#\s*undef\s+(\w+)", l)
        if m:
            defined.pop(m.group(1), None)
    out.extend((f"#define {name}", no) for name, no in defined.items())
    return out


def _current(build_dir):
    """The batch files that the build's ninja file compiles now; a reconfigure leaves old ones behind."""
    top = os.path.abspath(build_dir)
    while not os.path.isfile(os.path.join(top, "build.ninja")):
        parent = os.path.dirname(top)
        if parent == top:
            return None
        top = parent
    with open(os.path.join(top, "build.ninja"), encoding="utf-8", errors="replace") as fh:
        named = set(re.findall(r"(\S*Unity/unity_\d+_cxx\.cxx)(?=[\s|:])", fh.read()))
    return {os.path.normpath(p if os.path.isabs(p) else os.path.join(top, p)) for p in named}


def batches(build_dir):
    """Each unity batch of the build: (batch file, [joined sources])."""
    current = _current(build_dir)
    for root, _dirs, files in os.walk(build_dir):
        if os.path.basename(root) != "Unity":
            continue
        for f in sorted(files):
            if not re.match(r"unity_\d+_cxx\.cxx$", f):
                continue
            path = os.path.join(root, f)
            if current is not None and os.path.normpath(os.path.abspath(path)) not in current:
                continue
            with open(path, encoding="utf-8") as fh:
                yield path, _INCLUDE.findall(fh.read())


def problems(build_dir):
    cache = {}

    def facts(src):
        if src not in cache:
            with open(src, encoding="utf-8", errors="replace") as fh:
                text = fh.read()
            cache[src] = (file_local_functions(text), leaks(text))
        return cache[src]

    out = []
    for batch, sources in batches(build_dir):
        first_seen = {}
        for i, src in enumerate(sources):
            functions, leaked = facts(src)
            if i + 1 < len(sources):
                for what, no in leaked:
                    out.append(f"{src}:{no}: {what} leaks into the files after it in {batch}")
            for name in sorted({n for n, _ in functions}):
                no = min(l for n, l in functions if n == name)
                if name in first_seen and first_seen[name][0] != src:
                    other, other_no = first_seen[name]
                    out.append(f"{src}:{no}: file-local function '{name}' also defined at {other}:{other_no} "
                               f"in the same batch {batch}")
                else:
                    first_seen.setdefault(name, (src, no))
    return out


def main(argv):
    if len(argv) != 1:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    found = problems(argv[0])
    for p in found:
        print(p)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
